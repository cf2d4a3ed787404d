// The record reservation: the one way into the record buffer. It refuses excluded threads, makes sure the part
// being written can take the whole record (moving to the next part when it cannot), writes a time-sync record
// when the upper counter half changed, writes the 16-byte header but its first word (stored last, by publish)
// and hands back room for the fixed part and the field list. The caller holds the buffer lock and has found the
// library active. The common case is inline in every record call, so the compiler folds the call's constant type
// and field-area size into it; one counter reading and one thread-id read, both inline, and one comparison decides
// whether the record fits, because the 22 bytes of slack cover a time-sync record (16) and the zero fill behind
// the fixed part (up to 3).
#pragma once

#include <cstdint>
#include <cstring>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "core/locks.h"
#include "host/fast_os.h"

namespace xdiag {

struct RecordRoom {
    uint8_t* fixed;     // fixed part: exactly the fixed length asked for; null when refused
    uint8_t* fields;    // field list on a 4-byte boundary: exactly the field-area size asked for
    uint8_t* first;     // where the record, or the time-sync record in front of it, begins
    uint32_t firstWord; // the header word that belongs at `first`, stored by publish() once the rest is written
};

// Moves the writer to the next part by the rotation rule (skipping the one handed out last) and starts that part
// afresh: its first word zero, its cursor at its begin, a time-sync record due. Returns the new write part.
xdiag_trace_buffer* start_next_part() noexcept;

// The write part cannot take `needed` bytes: null when not even an empty part could, else the writer moves on to
// a fresh part, which is returned.
xdiag_trace_buffer* fresh_part_for(uint32_t needed) noexcept;

// The latest time written into the stream. A reading below it (the counter of another core, or one taken a few
// cycles early) is raised to it, so the stream is in time order across threads, parts and drains.
extern uint64_t last_written_time;

namespace reservation_detail {

constexpr uint32_t kSlack = 22;

inline void store32(uint8_t* at, uint32_t value) noexcept { std::memcpy(at, &value, sizeof value); }

// What the write part must have left for a record: header and fixed part, field list and slack, the first two
// as the header describes them.
inline uint32_t room_needed(uint32_t fixedLength, uint32_t fieldSize) noexcept
{
    return uint32_t(uint16_t(fixedLength + XDIAG_RECORD_HEADER_SIZE)) + uint16_t(fieldSize) + kSlack;
}

// The thread test comes first: it is almost always false, and only then do the type and the override matter.
inline bool excluded(uint32_t thread, uint32_t type) noexcept
{
    const xdiag_trace_system& system = trace_system();
    if (__builtin_expect(thread != load_relaxed(system.excludedThread1) &&
                             thread != load_relaxed(system.excludedThread2),
                         1)) {
        return false;
    }
    return type != XDIAG_RECORD_EXEMPT && type != XDIAG_RECORD_NAME &&
           load_relaxed(system.traceExcludedThreads) == 0;
}

inline uint64_t time_in_order() noexcept
{
    const uint64_t read = xhost::counter_read();
    const uint64_t now = read > last_written_time ? read : last_written_time;
    last_written_time = now;
    return now;
}

} // namespace reservation_detail

// Lays out a record at `first`, behind a time-sync record there when `sync` (time `now`, `sequence` the number of
// the record), and writes all that precedes the fill but the first word: the rest of the time-sync record, the
// header words but the first, and the last word the fixed part touches when it ends inside one (the fill
// overwrites its leading bytes, the rest stays as the zero fill). A fixed part that ends on a word boundary leaves
// the word behind it alone: it is what follows, which in a shared stream another thread may have placed already.
// Returns the room; publish() stores the first word once the record is filled.
inline RecordRoom write_head(uint8_t* first, bool sync, uint64_t now, uint32_t sequence,
                             const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength,
                             uint32_t fieldSize, uint32_t thread) noexcept
{
    using reservation_detail::store32;
    const uint32_t flag = fieldSize != 0 ? XDIAG_FIELD_FLAG : 0u;
    const uint32_t headerWord = (type << 16) | uint16_t(fixedLength + 12) | flag;
    uint8_t* const record = sync ? first + XDIAG_RECORD_HEADER_SIZE : first;
    uint8_t* const fixed = record + XDIAG_RECORD_HEADER_SIZE;
    if (sync) {
        store32(first + 4, uint32_t(now));
        store32(first + 8, uint32_t(now >> 32));
        store32(first + 12, sequence);
        store32(record, headerWord);
    }
    store32(record + 4, uint32_t(now));
    store32(record + 8, thread);
    store32(record + 12, uint32_t(load_relaxed(channel->id)));
    if ((fixedLength & 3u) != 0) {
        store32(fixed + (fixedLength & ~3u), 0);
    }
    return {fixed, fixed + ((fixedLength + 3u) & ~3u), first, sync ? XDIAG_TIMESYNC_WORD : headerWord};
}

// Room for one record, or fixed == nullptr when refused. fixedLength <= XDIAG_MAX_FIXED_LENGTH and
// fieldSize <= 0xffff; thread is the calling thread's id. The zero word behind the record, the header words but
// the first and the zero fill behind the fixed part are already written; the caller fills the record and then
// publishes it.
inline RecordRoom reserve(const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength,
                          uint32_t fieldSize, uint32_t thread) noexcept
{
    using namespace reservation_detail;
    xdiag_trace_system& system = trace_system();
    if (excluded(thread, type)) {
        return {nullptr, nullptr, nullptr, 0};
    }

    const uint32_t needed = room_needed(fixedLength, fieldSize);
    xdiag_trace_buffer* part = system.writeBuffer;
    if (__builtin_expect(size_t(part->end - part->cursor) < needed, 0)) {
        part = fresh_part_for(needed);
        if (part == nullptr) {
            return {nullptr, nullptr, nullptr, 0};
        }
    }

    const uint64_t now = time_in_order();
    const int32_t high = int32_t(now >> 32);
    const bool sync = __builtin_expect(high != system.lastTimeHigh, 0);
    if (sync) {
        system.lastTimeHigh = high;
    }
    const RecordRoom room =
        write_head(part->cursor, sync, now, system.recordCount, channel, type, fixedLength, fieldSize, thread);
    uint8_t* const end = room.fields + fieldSize;
    // The slack leaves at least a word behind the record, so the stream always ends in a zero word; it is stored
    // before the first word is.
    store32(end, 0);
    part->cursor = end;
    return room;
}

// Stores the first header word of a filled record: until then a reader of buffer memory finds the zero word that
// ended the stream before it.
inline void publish(const RecordRoom& room) noexcept
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(room.first), room.firstWord, __ATOMIC_RELEASE);
}

} // namespace xdiag
