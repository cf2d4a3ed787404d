// The record reservation: the one way a record's bytes enter a part. One compare-and-swap of the reservation
// word takes the room, the time and the sequence number together; the writer then lays out the record, fills it,
// stores its first word and adds its length to the part's committed count. Nothing waits: a record that finds its
// part full seals the word and moves it on itself. The rules are in docs/concurrency.md; the rare half (sealing,
// the move to the next part) is in rotation.cpp. Inline in every record call, so the compiler folds the call's
// constant type and field-area size into it.
#pragma once

#include <cstdint>
#include <cstring>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "core/reservation_word.h"
#include "core/time_anchor.h"
#include "host/fast_os.h"

namespace xdiag {

inline xdiag_trace_system& trace_system() noexcept { return __xdiag_trace_system; }

struct RecordRoom {
    uint8_t* fixed;     // fixed part: exactly the fixed length asked for
    uint8_t* fields;    // field list on a 4-byte boundary: exactly the field-area size asked for
    uint8_t* first;     // where the record begins, behind the time-sync record in front of it if there is one
    uint32_t firstWord; // the header word that belongs at `first`, stored by publish() once the rest is written
};

// The word as this thread's last reservation left it: a guess that saves a read when nobody came in between. A
// plain initial-exec variable, valid at every point of a thread's exit.
inline thread_local uint64_t t_lastWord[2] __attribute__((tls_model("initial-exec"))) = {0, word_bits::kClosed};

// Whether this thread's last record followed its one before with no other record between, and whether it showed
// the state: the two bits that decide, with the gap since that record, whether this one shows it. Plain
// initial-exec variables like the word's copy.
inline thread_local uint8_t t_lastFollowed __attribute__((tls_model("initial-exec"))) = 0;
inline thread_local uint8_t t_lastShown __attribute__((tls_model("initial-exec"))) = 0;

namespace reservation_detail {

constexpr uint32_t kSlack = 22;
// A thread whose record comes this long after its last, about a millisecond, shows the state whoever recorded
// between: it may be the only one left recording.
constexpr uint64_t kRareTicks = uint64_t(1) << 21;

// Whether a record shows the state (show_record). A thread recording alone keeps the fields exact: it shows every
// record that follows a shown one of its own with nothing between, and it starts doing so at its third record in
// a row, or at its first after a pause. Threads recording side by side win two reservations in a row often and
// three rarely, so they seldom write the lines that every record call reads.
inline bool shows_state(bool follows, uint64_t since) noexcept
{
    const bool show = (follows && (t_lastShown != 0 || t_lastFollowed != 0)) || since > kRareTicks;
    t_lastFollowed = follows;
    t_lastShown = show;
    return show;
}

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

// Shows a record placed in `part` and ending at `end`: the count of records placed, the part's cursor, and, for
// the first record of a lap, the write part; `high` is the upper counter half of the time-sync record in front of
// it, when `sync`. Plain relaxed stores, then one look at the word: a record placed meanwhile in the same part
// (a signal handler's on this thread, say) is shown instead, so a thread recording alone leaves the fields exact;
// among many they may trail.
inline void show_record(uint32_t part, uint8_t* end, bool lapStart, bool sync, int32_t high, uint64_t state) noexcept
{
    xdiag_trace_system& system = trace_system();
    uint8_t* const begin = end - offset_of(state);
    if (lapStart) {
        store_relaxed(system.writeIndex, int32_t(part));
        store_relaxed(system.writeBuffer, &system.buffers[part]);
    }
    if (sync) {
        store_relaxed(system.lastTimeHigh, high);
    }
    for (;;) {
        store_relaxed(system.recordCount, sequence_of(state));
        store_relaxed(system.buffers[part].cursor, begin + offset_of(state));
        const uint64_t now = __atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED);
        if (now == state || write_of(now) != part || (now & (word_bits::kClosed | word_bits::kSealed)) != 0 ||
            offset_of(now) < offset_of(state)) {
            return;
        }
        state = now;
    }
}

} // namespace reservation_detail

// What goes in front of a record in its room: a time-sync record when `sync`, and behind it a time-of-day anchor
// with the real-time clock `realtime` when `anchor`.
struct RoomHead {
    bool sync;
    bool anchor;
    int64_t realtime;
    uint32_t size() const noexcept
    {
        return (sync ? XDIAG_RECORD_HEADER_SIZE : 0u) + (anchor ? kAnchorSize : 0u);
    }
};

// Lays out a record at `first`, behind what `head` puts in front of it (time `now`, `sequence` the number of the
// first record in the room), and writes all that precedes the fill but the record's first word: the whole
// time-sync record and anchor, each one's first word last, the header words but the first, and the last word the
// fixed part touches when it ends inside one (the fill overwrites its leading bytes, the rest stays as the zero
// fill). In a recorder file (`recorder`) the record's first word is pending before the anchor is published.
inline RecordRoom write_head(uint8_t* first, const RoomHead& head, bool recorder, uint64_t now, uint32_t sequence,
                             const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength,
                             uint32_t fieldSize, uint32_t thread) noexcept
{
    using reservation_detail::store32;
    const uint32_t flag = fieldSize != 0 ? XDIAG_FIELD_FLAG : 0u;
    const uint32_t headerWord = (type << 16) | uint16_t(fixedLength + 12) | flag;
    uint8_t* const record = first + head.size();
    uint8_t* const fixed = record + XDIAG_RECORD_HEADER_SIZE;
    if (head.sync) {
        store32(first + 4, uint32_t(now));
        store32(first + 8, uint32_t(now >> 32));
        store32(first + 12, sequence);
        __atomic_store_n(reinterpret_cast<uint32_t*>(first), XDIAG_TIMESYNC_WORD, __ATOMIC_RELEASE);
    }
    if (head.anchor) {
        uint8_t* const anchor = first + XDIAG_RECORD_HEADER_SIZE;
        write_anchor_body(anchor, now, head.realtime, thread);
        if (recorder) {
            const uint32_t recordWords = (XDIAG_RECORD_HEADER_SIZE + ((fixedLength + 3u) & ~3u) + fieldSize) / 4;
            __atomic_store_n(reinterpret_cast<uint32_t*>(record), XDIAG_RECORDER_PENDING | recordWords,
                             __ATOMIC_RELAXED);
            __atomic_signal_fence(__ATOMIC_SEQ_CST);
        }
        __atomic_store_n(reinterpret_cast<uint32_t*>(anchor), kAnchorWord, __ATOMIC_RELEASE);
    }
    store32(record + 4, uint32_t(now));
    store32(record + 8, thread);
    store32(record + 12, uint32_t(load_relaxed(channel->id)));
    if ((fixedLength & 3u) != 0) {
        store32(fixed + (fixedLength & ~3u), 0);
    }
    return {fixed, fixed + ((fixedLength + 3u) & ~3u), record, headerWord};
}

// Stores the first header word of a filled record; a reader of recorder memory finds the pending word until then.
inline void publish(const RecordRoom& room) noexcept
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(room.first), room.firstWord, __ATOMIC_RELEASE);
}

// In a recorder file, before anything else of the record is written: its first word (and that of a time-sync
// record in front of it) becomes the pending word with its length, so that a reader after a crash steps over it
// until it is whole, and the end of its room, with its sequence number, goes into the file's header, so that the
// reader knows where reserved room ends.
void mark_recorder_room(uint64_t* end, uint8_t* first, bool sync, uint32_t sequence, uint64_t offset,
                        uint32_t total) noexcept;

// The lock that orders records into a recorder file, and whether it (with the buffer lock) exists.
extern xsys_mutex recorder_lock;
extern int32_t buffer_lock_constructed;

// In a recorder file records are placed one at a time (recorder_lock, taken only in that mode, so the heap
// buffer's records never wait): a writer stopped right after its reservation swap, before its pending word, would
// leave room that a reader after a crash cannot step over, and records reserved behind it would be hidden. The
// lock is held until the record is whole (a reader also needs a time-sync record whole to read what follows it),
// and let go before a wait for a lifecycle call, which comes before any room is reserved.
class RecorderSerial {
public:
    RecorderSerial() noexcept
    {
        if (load_acquire(buffer_lock_constructed) != 0) {
            status_ = xsys_mutex_wait(&recorder_lock, &held_);
        }
    }
    ~RecorderSerial() { release(); }
    RecorderSerial(const RecorderSerial&) = delete;
    RecorderSerial& operator=(const RecorderSerial&) = delete;

    bool failed() const noexcept { return status_ < 0; }

    void release() noexcept
    {
        if (held_ != 0) {
            held_ = 0;
            (void)xsys_mutex_unlock(&recorder_lock);
        }
    }

private:
    int32_t status_ = 0;
    int32_t held_ = 0;
};

// Waits for a lifecycle call under way, as wait_for_lifecycle does; false when there is none, or when this
// thread's own call is the one (a signal handler's record). A recorder file's lock is let go first, so that the
// threads behind it wait for the lifecycle call each on its own rather than for this one, spinning on the lock.
inline bool wait_out_lifecycle(RecorderSerial* serial) noexcept
{
    if (serial != nullptr) {
        serial->release();
    }
    return load_acquire(lifecycle_busy) != 0 && wait_for_lifecycle();
}

// What one attempt at placing a record came to: done (placed, refused or dropped), nothing done because the parts
// lie in a recorder file and the caller holds no RecorderSerial, or nothing done because a lifecycle call ran, which
// the attempt has waited for.
enum class Placed { kDone, kSerialize, kAgain };

// Places the record as place_record() describes.
//
// The first swap expects the word this thread left behind: alone on the buffer the thread finds it so and is done
// in one step; among many it fails, and the failed swap hands back the word, its line already here for writing.
// A remembered value is as good as a read one, since the word never comes back to a value it held (every record
// raises the sequence number, every move changes the part); one at offset 0 is read afresh all the same, since a
// rebuilt buffer starts there too.
template <typename Fill>
__attribute__((always_inline)) inline Placed place_once(const xdiag_trace_channel* channel, uint32_t type,
                                                      uint32_t fixedLength, uint32_t fieldSize, uint32_t thread,
                                                      Fill& fill, RecorderSerial* serial) noexcept
{
    using namespace reservation_detail;
    if (__builtin_expect(load_relaxed(trace_system().active) == 0, 0)) {
        return wait_out_lifecycle(serial) ? Placed::kAgain : Placed::kDone;
    }
    if (excluded(thread, type)) {
        return Placed::kDone;
    }
    // A hint that saves a recorder file's record the counter read and the work below; the test before the swap
    // is the one that counts, as only there a successful swap vouches for the parts it read.
    if (__builtin_expect(serial == nullptr && load_relaxed(buffer_parts.recorderEnds) != nullptr, 0)) {
        return Placed::kSerialize;
    }
    const uint32_t needed = room_needed(fixedLength, fieldSize);
    const uint32_t length = XDIAG_RECORD_HEADER_SIZE + ((fixedLength + 3u) & ~3u) + fieldSize;
    const uint64_t read = xhost::counter_read();
    Word seen = word_of(t_lastWord[0], t_lastWord[1]);
    bool current = false; // seen came from the word, not from this thread's memory of it
    for (;;) {
        const uint64_t seenTime = time_of(seen);
        const uint64_t state = state_of(seen);
        const uint64_t offset = offset_of(state);
        const uint64_t size = load_relaxed(buffer_parts.size);
        const bool fits = (state & (word_bits::kClosed | word_bits::kSealed)) == 0 && size - offset >= needed &&
                          offset <= size;
        if (__builtin_expect(!fits || (!current && offset == 0), 0)) {
            if (!current) {
                seen = load_word();
                current = true;
                continue;
            }
            if ((state & word_bits::kClosed) != 0) {
                if (wait_out_lifecycle(serial)) {
                    return Placed::kAgain;
                }
                count_drop();
                return Placed::kDone;
            }
            if (needed + kAnchorSize > size) {
                return Placed::kDone;
            }
            if ((state & word_bits::kSealed) != 0) {
                if (!move_word_on(seen)) {
                    count_drop();
                    return Placed::kDone;
                }
            } else {
                seal_write_part(seen);
            }
            seen = load_word();
            continue;
        }
        const uint64_t now = read > seenTime ? read : seenTime;
        RoomHead head{offset == 0 || (now >> 32) != (seenTime >> 32), false, 0};
        if (__builtin_expect(head.sync, 0)) {
            head.realtime = xsys_realtime_read();
            head.anchor = anchor_due(offset == 0, now, head.realtime);
            // An anchor the part has no room left for opens the next part instead; an empty part that has none
            // for it and the record takes neither.
            if (head.anchor && size - offset < needed + kAnchorSize) {
                if (offset == 0) {
                    return Placed::kDone;
                }
                seal_write_part(seen);
                seen = load_word();
                continue;
            }
        }
        const bool sync = head.sync;
        const uint32_t total = length + head.size();
        // Keeps I1 and I2: the room, a number for each record in it (the anchor has one too) and a time not below
        // the last one, in one step.
        const uint64_t next = state + word_bits::kSequenceOne * (head.anchor ? 2u : 1u) + total / 4;
        // Where the room lies is worked out before the swap, so that in a recorder file the pending word is the
        // very next store: a thread stopped between the two leaves room a reader cannot frame. A swap that
        // succeeds proves the parts are those the word was read on.
        const uint32_t index = write_of(state);
        uint8_t* const first = load_relaxed(buffer_parts.begin[index]) + offset;
        uint64_t* const ends = load_relaxed(buffer_parts.recorderEnds);
        if (__builtin_expect(ends != nullptr && serial == nullptr, 0)) {
            return Placed::kSerialize;
        }
        const Word found = swap_word(reservation_word, seen, word_of(now, next));
        if (found != seen) {
            seen = found;
            current = true;
            continue;
        }
        if (__builtin_expect(ends != nullptr, 0)) {
            __atomic_store_n(reinterpret_cast<uint32_t*>(first), XDIAG_RECORDER_PENDING | (total / 4),
                             __ATOMIC_RELAXED);
            mark_recorder_room(ends + index, first, sync, sequence_of(state), offset, total);
        }
        const bool show = shows_state(sequence_of(state) == uint32_t(t_lastWord[1] >> 32), now - t_lastWord[0]);
        t_lastWord[0] = now;
        t_lastWord[1] = next;
        if (head.anchor) {
            note_anchor(now, head.realtime);
        }
        const RecordRoom room = write_head(first, head, ends != nullptr, now, sequence_of(state), channel, type,
                                           fixedLength, fieldSize, thread);
        fill(room.fixed, room.fields);
        publish(room);
        // Shown before the commit, so a lifecycle call that waits for the commit finds the fields stored.
        if (show || sync) {
            show_record(index, first + total, offset == 0, sync, int32_t(now >> 32), next);
        }
        // Keeps I3: the record is whole before its length counts.
        commit_record(index, thread, total);
        return Placed::kDone;
    }
}

// The rare way on: after a lifecycle call, or into a recorder file. Out of line, so the common case stays small.
template <typename Fill>
__attribute__((noinline)) void place_record_again(const xdiag_trace_channel* channel, uint32_t type,
                                                  uint32_t fixedLength, uint32_t fieldSize, uint32_t thread,
                                                  Fill& fill, Placed placed) noexcept
{
    while (placed == Placed::kAgain) {
        placed = place_once(channel, type, fixedLength, fieldSize, thread, fill, nullptr);
    }
    if (placed == Placed::kDone) {
        return;
    }
    for (;;) {
        RecorderSerial serial;
        if (serial.failed()) {
            count_drop();
            return;
        }
        if (place_once(channel, type, fixedLength, fieldSize, thread, fill, &serial) != Placed::kAgain) {
            return;
        }
    }
}

// Places one record: refuses an excluded thread, a record that not even an empty part could take, and every
// record while the library is inactive. fixedLength <= XDIAG_MAX_FIXED_LENGTH and fieldSize <= 0xffff; thread is
// the calling thread's id; fill(fixed, fields) writes exactly fixedLength bytes at fixed and fieldSize at fields.
template <typename Fill>
__attribute__((always_inline)) inline void place_record(const xdiag_trace_channel* channel, uint32_t type,
                                                        uint32_t fixedLength, uint32_t fieldSize, uint32_t thread,
                                                        Fill& fill) noexcept
{
    const Placed placed = place_once(channel, type, fixedLength, fieldSize, thread, fill, nullptr);
    if (__builtin_expect(placed != Placed::kDone, 0)) {
        place_record_again(channel, type, fixedLength, fieldSize, thread, fill, placed);
    }
}

} // namespace xdiag
