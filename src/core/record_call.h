// The procedure every record call follows: it works out its fixed length and field-area size, and the record
// reservation (reservation.h) places the record, the only place where a record's bytes are written. No record
// call takes a lock or waits for another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/reservation.h"

namespace xdiag {

// fill(uint8_t* fixed, uint8_t* fields) writes exactly fixedLength bytes at fixed and fieldSize bytes at fields.
// A record without a channel, of the time-sync type, or whose fixed part or field list cannot be described by the
// header, is refused before anything else.
template <typename Fill>
inline void emit_record(const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength, uint32_t fieldSize,
                        Fill&& fill) noexcept
{
    // The time-sync type is the reservation's own: readers take any record of that type for a time-sync record.
    if (channel == nullptr || type == XDIAG_RECORD_TIMESYNC || fixedLength > XDIAG_MAX_FIXED_LENGTH ||
        fieldSize > 0xffffu) {
        return;
    }
    place_record(channel, type, fixedLength, fieldSize, xhost::current_thread_id(), fill);
}

// Copies `size` bytes; short copies, the common case of names and short texts, are done inline with two
// overlapping fixed-size moves that stay within [0, size) instead of a call into the C library.
inline void copy_bytes(uint8_t* to, const void* from, uint32_t size) noexcept
{
    const auto* source = static_cast<const uint8_t*>(from);
    if (size >= 16 && size <= 32) {
        std::memcpy(to, source, 16);
        std::memcpy(to + size - 16, source + size - 16, 16);
    } else if (size >= 8 && size < 16) {
        std::memcpy(to, source, 8);
        std::memcpy(to + size - 8, source + size - 8, 8);
    } else if (size >= 4 && size < 8) {
        std::memcpy(to, source, 4);
        std::memcpy(to + size - 4, source + size - 4, 4);
    } else if (size != 0) {
        // Null sources come with size 0, and memcpy must not be handed one even then.
        std::memcpy(to, source, size);
    }
}

// Length of a text with its NUL, capped at `limit` (then the text is cut and carries no NUL); 0 for null.
inline uint32_t capped_text_length(const char* text, uint32_t limit) noexcept
{
    if (text == nullptr) {
        return 0;
    }
    // memchr stops at the first match, so it never reads past the NUL, and it scans a word or a vector at a time.
    const void* nul = std::memchr(text, '\0', limit);
    return nul != nullptr ? uint32_t(static_cast<const char*>(nul) - text) + 1 : limit;
}

} // namespace xdiag
