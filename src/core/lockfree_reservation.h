// Records placed without the buffer lock. All that a reservation changes (the last time placed, the sequence
// number of the next record and the cursor's offset in the write part) is one 16-byte word, moved by
// compare-and-swap: the stream stays in time order and its numbering exact, and no caller waits for a thread that
// is off its core. The upper counter half of the word's time is the one the part's last time-sync record gave, so
// a reservation knows from the word alone whether its record needs one in front (the part is empty, or the half
// changed) and places both at once.
//
// Whoever takes the buffer lock first closes the word, waits for the writers already past it and writes the
// cursor, the counter and the time back, so everything under the lock finds the buffer as a single writer left
// it; letting go of the lock opens the word again when the buffer allows it. A record call that finds the word
// closed waits a little for it to open (a drain or a move to the next part takes a few microseconds) and then
// takes the lock as before; so does one whose record does not fit the part, or whose call meets an armed host
// failure. The word stays shut while the buffer lives in a recorder file, whose reader after a crash relies on
// one writer at a time.
#pragma once

#include <x86intrin.h>

#include <cstdint>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "core/locks.h"
#include "core/reservation.h"
#include "core/writer_marks.h"
#include "host/fast_os.h"

namespace xdiag {

constexpr uint64_t kReservationClosed = uint64_t(1) << 31;
constexpr uint64_t kOffsetMask = kReservationClosed - 1;

// The reservation word: [0] the last time placed, [1] sequence number << 32 | kReservationClosed | offset.
alignas(64) extern uint64_t reservation_word[2];

// The write part while the word is open; written only while it is closed. `open` is non-zero while the buffer
// lets records be placed without the lock (active, on the heap or in caller memory), so that a closed word is
// worth waiting for.
struct alignas(64) OpenPart {
    xdiag_trace_buffer* part;
    uint8_t* begin;
    uint64_t size;
    uint32_t open;
};
extern OpenPart open_part;

// The calls a record under the lock makes around its write: cheap when the word is shut already, and when the
// buffer is never written without the lock (a recorder file).
inline void shut_for_record() noexcept
{
    if ((__atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED) & kReservationClosed) == 0) {
        close_reservation();
    }
}

inline void open_after_record() noexcept
{
    if (load_relaxed(open_part.open) != 0) {
        open_reservation();
    }
}

namespace lockfree_detail {

// How long a record call waits for a closed word to open before it takes the lock: about 20 us.
constexpr uint64_t kOpenWaitTicks = 50000;

inline unsigned __int128 word_of(uint64_t time, uint64_t state) noexcept
{
    return (unsigned __int128)state << 64 | time;
}

inline unsigned __int128 swap_word(unsigned __int128 expected, unsigned __int128 wanted) noexcept
{
    return __sync_val_compare_and_swap(reinterpret_cast<unsigned __int128*>(reservation_word), expected, wanted);
}

// The exported cursor and counter follow the word: the reservation that is the latest when it looks stores its
// state, and looks again in case a later one came meanwhile. Alone on the buffer a thread thus always leaves them
// exact; among many, one whose stores are still on their way may cover a later one's, which is why the locked
// path takes them from the word (close_reservation) rather than trust them.
inline void show_latest(xdiag_trace_buffer* part, uint8_t* begin, uint64_t state) noexcept
{
    xdiag_trace_system& system = trace_system();
    while (__atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED) == state) {
        store_relaxed(part->cursor, begin + (state & kOffsetMask));
        store_relaxed(system.recordCount, uint32_t(state >> 32));
        const uint64_t now = __atomic_load_n(&reservation_word[1], __ATOMIC_ACQUIRE);
        if (now == state || (now & kReservationClosed) != 0) {
            return;
        }
        state = now;
    }
}

} // namespace lockfree_detail

// Places the record without the lock: true when it is placed or refused for good (an excluded thread), false
// when the locked path must take it. Bytes, numbering and the points where the writer moves to the next part are
// those of reserve().
template <typename Fill>
inline bool place_without_lock(const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength,
                               uint32_t fieldSize, uint32_t thread, Fill& fill) noexcept
{
    using namespace lockfree_detail;
    if (__builtin_expect(load_relaxed(open_part.open) == 0 || load_relaxed(xhost_faultArmed) != 0, 0)) {
        return false;
    }
    if (reservation_detail::excluded(thread, type)) {
        return true;
    }
    const uint32_t needed = uint32_t(uint16_t(fixedLength + XDIAG_RECORD_HEADER_SIZE)) + uint16_t(fieldSize) +
                            reservation_detail::kSlack;
    const uint32_t length = XDIAG_RECORD_HEADER_SIZE + ((fixedLength + 3u) & ~3u) + fieldSize;
    for (uint64_t closedSince = 0;;) {
        // A closed word is waited for without the mark, which the thread closing it waits for in turn.
        if (__builtin_expect((__atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED) & kReservationClosed) != 0,
                             0)) {
            const uint64_t ticks = __rdtsc();
            closedSince = closedSince != 0 ? closedSince : ticks;
            if (ticks - closedSince > kOpenWaitTicks || load_relaxed(open_part.open) == 0) {
                return false;
            }
            _mm_pause();
            continue;
        }
        const WriterPass pass;
        uint64_t seenTime = __atomic_load_n(&reservation_word[0], __ATOMIC_ACQUIRE);
        uint64_t seenState = __atomic_load_n(&reservation_word[1], __ATOMIC_ACQUIRE);
        while ((seenState & kReservationClosed) == 0) {
            uint8_t* const begin = load_relaxed(open_part.begin);
            const uint64_t offset = seenState & kOffsetMask;
            if (load_relaxed(open_part.size) - offset < needed) {
                return false;
            }
            const uint64_t read = xhost::counter_read();
            const uint64_t now = read > seenTime ? read : seenTime;
            const bool sync = offset == 0 || (now >> 32) != (seenTime >> 32);
            const uint64_t state =
                seenState + (uint64_t(1) << 32) + length + (sync ? XDIAG_RECORD_HEADER_SIZE : 0u);
            const unsigned __int128 seen = word_of(seenTime, seenState);
            const unsigned __int128 found = swap_word(seen, word_of(now, state));
            if (found != seen) {
                seenTime = uint64_t(found);
                seenState = uint64_t(found >> 64);
                continue;
            }
            const RecordRoom room = write_head(begin + offset, sync, now, uint32_t(seenState >> 32), channel, type,
                                               fixedLength, fieldSize, thread);
            fill(room.fixed, room.fields);
            publish(room);
            show_latest(load_relaxed(open_part.part), begin, state);
            return true;
        }
    }
}

} // namespace xdiag
