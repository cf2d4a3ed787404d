// Test helper for the child of a fork in a process whose other threads run on: until it execs, such a child may
// not allocate (another thread may have held the allocator's lock at the fork, and not every allocator takes its
// locks across a fork), so it looks for its record in the drained parts without decoding them.
#pragma once

#include <cstdint>
#include <cstring>

#include "xdiag.h"

namespace xdiag_test {

// True when a drained part holds an unflagged record of `type` with a fixed part of `fixedLength` bytes written
// by `thread`: its header word and thread word at some 4-byte boundary. Allocates nothing.
inline bool part_holds_record(const uint8_t* data, uint32_t size, uint16_t type, uint32_t fixedLength,
                              uint32_t thread)
{
    const uint32_t header = (uint32_t(type) << 16) | (fixedLength + 12);
    for (uint32_t at = 0; at + 16 <= size; at += 4) {
        uint32_t words[3];
        std::memcpy(words, data + at, sizeof words);
        if (words[0] == header && words[2] == thread) {
            return true;
        }
    }
    return false;
}

// Drains every part and tells whether one holds that record.
inline bool drained_parts_hold_record(uint16_t type, uint32_t fixedLength, uint32_t thread)
{
    bool found = false;
    uint32_t size = 0;
    uint8_t* data = nullptr;
    while (xdiag_trace_getBuffer(&size, &data) == 0 && size != 0) {
        found = found || part_holds_record(data, size, type, fixedLength, thread);
    }
    return found;
}

} // namespace xdiag_test
