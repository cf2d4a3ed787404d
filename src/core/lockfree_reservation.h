// Records placed without the buffer lock. All that a reservation changes (the last time placed, the sequence
// number of the next record, the write part and the cursor's offset in it) is one 16-byte word, moved by
// compare-and-swap: the stream stays in time order and its numbering exact, and no caller waits for a thread that
// is off its core. The upper counter half of the word's time is the one the part's last time-sync record gave, so
// a reservation knows from the word alone whether its record needs one in front (the part is empty, or the half
// changed) and places both at once.
//
// A holder of the buffer lock that needs the buffer as one writer would leave it (a log or lifecycle call, a record
// written under the lock) closes the word, waits for the writers already past it and writes the cursor, the
// counter and the time back; letting go of the lock opens the word again when the buffer allows it. Moving to the
// next part needs no close: the word carries the write part's index, so the holder sends the writers on with one
// swap and waits only for the records still being written into the part they left, while the others go on. A
// drain hands out the write part so, and a record that does not fit its part takes the lock, moves the writers on
// and is placed without the lock after all. A record call that finds the word closed waits a little for it to
// open, then takes the lock as before; so does one whose call meets an armed host failure. The word stays shut
// while the buffer lives in a recorder file, whose reader after a crash relies on one writer at a time.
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
constexpr uint32_t kPartShift = 29;
constexpr uint64_t kPartMask = uint64_t(3) << kPartShift;
constexpr uint64_t kOffsetMask = (uint64_t(1) << kPartShift) - 1;

// The reservation word: [0] the last time placed, [1] sequence number << 32 | kReservationClosed | the write
// part's index << kPartShift | the offset in it.
alignas(64) extern uint64_t reservation_word[2];

// What a record needs of the parts while the word is open; written only while it is closed. `open` is non-zero
// while the buffer lets records be placed without the lock (active, on the heap or in caller memory, parts small
// enough for the offset), so that a closed word is worth waiting for.
struct alignas(64) OpenPart {
    uint8_t* begin[XDIAG_BUFFER_PARTS];
    uint64_t size;
    uint32_t open;
};
extern OpenPart open_part;

inline uint32_t part_of(uint64_t state) noexcept { return uint32_t(state >> kPartShift) & 3u; }

// The word as this thread's last reservation left it; closed until its first one.
inline thread_local uint64_t t_lastWord[2] __attribute__((tls_model("initial-exec"))) = {0, kReservationClosed};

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
// A thread whose records are further apart than this, about 4 us, records rarely.
constexpr uint64_t kRareTicks = 10000;

inline unsigned __int128 word_of(uint64_t time, uint64_t state) noexcept
{
    return (unsigned __int128)state << 64 | time;
}

inline unsigned __int128 swap_word(unsigned __int128 expected, unsigned __int128 wanted) noexcept
{
    return __sync_val_compare_and_swap(reinterpret_cast<unsigned __int128*>(reservation_word), expected, wanted);
}

// Reads the word with a swap that changes nothing, so its line comes over for writing, ready for the swap to come,
// where a load would bring it over for reading and the swap would have to take it again.
inline unsigned __int128 read_word() noexcept { return swap_word(0, 0); }

// The exported cursor and counter follow the word where a record shows its state: the reservation that is the
// latest when it looks stores it, and looks again in case a later one came meanwhile in the same part. Alone on
// the buffer a thread thus always leaves them exact; among many they trail, and one whose stores are still on
// their way may cover a later one's, which is why the locked path takes them from the word (close_reservation)
// rather than trust them.
inline void show_latest(xdiag_trace_buffer* part, uint8_t* begin, uint64_t state) noexcept
{
    xdiag_trace_system& system = trace_system();
    while (__atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED) == state) {
        store_relaxed(part->cursor, begin + (state & kOffsetMask));
        store_relaxed(system.recordCount, uint32_t(state >> 32));
        const uint64_t now = __atomic_load_n(&reservation_word[1], __ATOMIC_ACQUIRE);
        if (now == state || (now & kReservationClosed) != 0 || part_of(now) != part_of(state)) {
            return;
        }
        state = now;
    }
}

} // namespace lockfree_detail

// Places the record without the lock: true when it is placed or refused for good (an excluded thread), false
// when the locked path must take it. Bytes, numbering and the points where the writer moves to the next part are
// those of reserve().
//
// The first compare-and-swap expects the word this thread left behind. Alone on the buffer the thread finds it
// so and is done in one step; among many it fails, but a failed compare-and-swap brings the word's line over
// for writing together with its value, where a load would bring it over for reading and the swap would then
// have to take it again. A remembered value is as good as a read one: the word comes back to a value it held
// only when nothing was recorded in between on the same part (every record raises the sequence number, and a part
// the writer moves to starts at offset 0), and the part's begin is read after the swap, while the mark keeps the
// part in place. A remembered value at offset 0 is read afresh first: a buffer built anew, perhaps with smaller
// parts, starts there too, and a swap that read the word first has made the mark seen by whoever closes it next.
// The counter is read once per pass: a retry that read it again would give the line time to go, and a time held
// to a later record's is still one read during the call.
// It is inlined in every record call although the locked path calls it too, which would otherwise keep it apart.
template <typename Fill>
__attribute__((always_inline)) inline bool place_without_lock(const xdiag_trace_channel* channel, uint32_t type,
                                                              uint32_t fixedLength, uint32_t fieldSize,
                                                              uint32_t thread, Fill& fill) noexcept
{
    using namespace lockfree_detail;
    if (__builtin_expect(load_relaxed(open_part.open) == 0 || load_relaxed(xhost_faultArmed) != 0, 0)) {
        return false;
    }
    if (reservation_detail::excluded(thread, type)) {
        return true;
    }
    const uint32_t needed = reservation_detail::room_needed(fixedLength, fieldSize);
    const uint32_t length = XDIAG_RECORD_HEADER_SIZE + ((fixedLength + 3u) & ~3u) + fieldSize;
    for (uint64_t closedSince = 0;;) {
        {
            const WriterPass pass;
            const uint64_t read = xhost::counter_read();
            unsigned __int128 seen = word_of(t_lastWord[0], t_lastWord[1]);
            bool current = false; // seen came from the word, not from this thread's memory of it
            for (;;) {
                const uint64_t seenTime = uint64_t(seen);
                const uint64_t seenState = uint64_t(seen >> 64);
                const uint64_t offset = seenState & kOffsetMask;
                const uint64_t size = load_relaxed(open_part.size);
                if (__builtin_expect((seenState & kReservationClosed) != 0 || size - offset < needed ||
                                         (!current && offset == 0),
                                     0)) {
                    if (!current) {
                        seen = read_word();
                        current = true;
                        continue;
                    }
                    if ((seenState & kReservationClosed) == 0) {
                        return false;
                    }
                    break;
                }
                const uint64_t now = read > seenTime ? read : seenTime;
                const bool sync = offset == 0 || (now >> 32) != (seenTime >> 32);
                const uint64_t state =
                    seenState + (uint64_t(1) << 32) + length + (sync ? XDIAG_RECORD_HEADER_SIZE : 0u);
                const unsigned __int128 found = swap_word(seen, word_of(now, state));
                if (found != seen) {
                    seen = found;
                    current = true;
                    continue;
                }
                // Only a thread that no other record came between since its last, or that records rarely,
                // shows its state in the exported cursor and count: threads recording side by side at a high
                // rate would pass those two lines around with every record.
                const uint32_t sequence = uint32_t(seenState >> 32);
                const bool show = sequence == uint32_t(t_lastWord[1] >> 32) || now - t_lastWord[0] > kRareTicks;
                t_lastWord[0] = now;
                t_lastWord[1] = state;
                // The parts stay while this thread's mark is up, and the swap has seen the word opened on them.
                const uint32_t index = part_of(seenState);
                uint8_t* const begin = load_relaxed(open_part.begin[index]);
                const RecordRoom room =
                    write_head(begin + offset, sync, now, sequence, channel, type, fixedLength, fieldSize, thread);
                fill(room.fixed, room.fields);
                publish(room);
                if (show) {
                    show_latest(&trace_system().buffers[index], begin, state);
                }
                return true;
            }
        }
        // A closed word is waited for without the mark, which the thread closing it waits for in turn.
        closedSince = closedSince != 0 ? closedSince : __rdtsc();
        while ((__atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED) & kReservationClosed) != 0) {
            if (__rdtsc() - closedSince > kOpenWaitTicks || load_relaxed(open_part.open) == 0) {
                return false;
            }
            _mm_pause();
        }
    }
}

} // namespace xdiag
