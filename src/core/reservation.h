// The record reservation: the one way into the record buffer. It refuses excluded threads, makes sure the part
// being written can take the whole record (moving to the next part when it cannot), writes a time-sync record
// when the upper counter half changed, writes the 16-byte header and hands back room for the fixed part and the
// field list. The caller holds the buffer lock and has found the library active.
#pragma once

#include <cstdint>

#include "xdiag.h"

namespace xdiag {

struct RecordRoom {
    uint8_t* fixed;  // fixed part: exactly the fixed length asked for
    uint8_t* fields; // field list on a 4-byte boundary: exactly the field-area size asked for
};

// Room for one record, or fixed == nullptr when refused. fixedLength <= XDIAG_MAX_FIXED_LENGTH and
// fieldSize <= 0xffff. The zero fill behind the fixed part is already written.
RecordRoom reserve(const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength,
                   uint32_t fieldSize) noexcept;

// Moves the writer to the next part, skipping the one handed out last; returns the new write part.
xdiag_trace_buffer* rotate_writer() noexcept;

} // namespace xdiag
