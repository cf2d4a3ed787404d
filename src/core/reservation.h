// The record reservation: the one way into the record buffer. It refuses excluded threads, makes sure the part
// being written can take the whole record (moving to the next part when it cannot), writes a time-sync record
// when the upper counter half changed, writes the 16-byte header and hands back room for the fixed part and the
// field list. The caller holds the buffer lock and has found the library active. The common case is inline in
// every record call, so the compiler folds the call's constant type and field-area size into it; one counter
// reading and one thread-id read, both inline, and one comparison decides whether the record fits, because the
// 22 bytes of slack cover a time-sync record (16) and the zero fill behind the fixed part (up to 3).
#pragma once

#include <cstdint>
#include <cstring>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "core/locks.h"
#include "host/fast_os.h"

namespace xdiag {

struct RecordRoom {
    uint8_t* fixed;  // fixed part: exactly the fixed length asked for
    uint8_t* fields; // field list on a 4-byte boundary: exactly the field-area size asked for
    uint8_t* first;  // where the first header word goes once everything behind it is written
    uint32_t firstWord;
};

// Stores the first header word of the record(s) placed at room.first, after all their other bytes: until then
// that word is the zero end word behind the previous record, so a reader of the memory after the process died
// sees either the whole record or the end of the stream, never a torn record.
inline void publish(const RecordRoom& room) noexcept
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(room.first), room.firstWord, __ATOMIC_RELEASE);
}

// Moves the writer to the next part, skipping the one handed out last; returns the new write part.
xdiag_trace_buffer* rotate_writer() noexcept;

// Empties `part` for the writer: a zero end word at its begin before anything else, so that what an earlier lap
// left behind it is never taken for records.
void start_part(xdiag_trace_buffer& part) noexcept;

// The write part cannot take `needed` bytes: null when not even an empty part could, else the writer moves on to
// a fresh part, which is returned.
xdiag_trace_buffer* fresh_part_for(uint32_t needed) noexcept;

namespace reservation_detail {

constexpr uint32_t kSlack = 22;

inline void store32(uint8_t* at, uint32_t value) noexcept { std::memcpy(at, &value, sizeof value); }

// The thread test comes first: it is almost always false, and only then do the type and the override matter.
inline bool excluded(uint32_t thread, uint32_t type) noexcept
{
    const xdiag_trace_system& system = trace_system();
    if (__builtin_expect(thread != load_relaxed(system.excludedThread1) &&
                             thread != load_relaxed(system.excludedThread2),
                         1)) {
        return false;
    }
    return type != XDIAG_RECORD_EXEMPT && load_relaxed(system.traceExcludedThreads) == 0;
}

} // namespace reservation_detail

// Room for one record, or fixed == nullptr when refused. fixedLength <= XDIAG_MAX_FIXED_LENGTH and
// fieldSize <= 0xffff; thread is the calling thread's id. The zero fill behind the fixed part and the zero end
// word behind the record are already written; the caller fills the room, then publishes it.
inline RecordRoom reserve(const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength,
                          uint32_t fieldSize, uint32_t thread) noexcept
{
    using namespace reservation_detail;
    xdiag_trace_system& system = trace_system();
    if (excluded(thread, type)) {
        return {nullptr, nullptr, nullptr, 0};
    }

    const uint32_t needed = uint32_t(uint16_t(fixedLength + XDIAG_RECORD_HEADER_SIZE)) + uint16_t(fieldSize) + kSlack;
    xdiag_trace_buffer* part = system.writeBuffer;
    if (__builtin_expect(size_t(part->end - part->cursor) < needed, 0)) {
        part = fresh_part_for(needed);
        if (part == nullptr) {
            return {nullptr, nullptr, nullptr, 0};
        }
    }

    const uint64_t now = xhost::counter_read();
    const uint32_t low = uint32_t(now);
    const int32_t high = int32_t(now >> 32);
    uint8_t* const first = part->cursor;
    const bool timeSync = __builtin_expect(high != system.lastTimeHigh, 0);
    uint8_t* record = timeSync ? first + XDIAG_RECORD_HEADER_SIZE : first;
    uint8_t* fixed = record + XDIAG_RECORD_HEADER_SIZE;
    uint8_t* fields = fixed + ((fixedLength + 3u) & ~3u);
    // The end word behind the record comes first; the slack always leaves room for it.
    part->cursor = fields + fieldSize;
    store32(part->cursor, 0);

    const uint32_t flag = fieldSize != 0 ? XDIAG_FIELD_FLAG : 0u;
    const uint32_t header = (type << 16) | uint16_t(fixedLength + 12) | flag;
    uint32_t firstWord = header;
    if (timeSync) {
        system.lastTimeHigh = high;
        store32(first + 4, low);
        store32(first + 8, uint32_t(high));
        store32(first + 12, system.recordCount);
        store32(record, header);
        firstWord = XDIAG_TIMESYNC_WORD;
    }
    store32(record + 4, low);
    store32(record + 8, thread);
    store32(record + 12, uint32_t(load_relaxed(channel->id)));
    // Zero the last word the fixed part touches; the fill overwrites its leading bytes and the rest stays as the
    // zero fill. With an aligned end this word belongs to what follows and lies within the slack.
    store32(fixed + (fixedLength & ~3u), 0);
    return {fixed, fields, first, firstWord};
}

} // namespace xdiag
