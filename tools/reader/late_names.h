// Names given after the log's header: name records (type 0xa2) set or clear a task name, or name a channel
// registered late, so threads and channels are named from that record on. The document names what existed when
// the log began; a name record stands over it for the records that follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "log_model.h"
#include "log_stream.h"

namespace xdiag_reader {

struct LateName {
    uint32_t kind = 0; // XDIAG_NAME_TASK_SET, XDIAG_NAME_TASK_CLEARED or XDIAG_NAME_CHANNEL
    uint32_t id = 0;   // thread or channel id
    std::string name;
};

// Whether a record of the name record's type is the library's: on channel 0, as the library writes every name
// record, with the layout. A caller's record of the type on a channel of its own names nothing.
bool isLibraryName(const RecordView& view);
// The name in a record's fixed part, when the record is a library name record (frame.libraryRecord).
std::optional<LateName> lateNameIn(const RecordFrame& frame, const uint8_t* fixed, size_t length);
// Takes a library name record into the log's names; a message when a record of the type on channel 0 breaks
// the layout.
std::optional<std::string> noteLateName(const RecordView& view, Log& log);

} // namespace xdiag_reader
