// Closing and opening the lock-free reservation, both under the buffer lock.
#include "core/lockfree_reservation.h"

#include "core/recorder.h"

namespace xdiag {

alignas(64) uint64_t reservation_word[2] = {0, kReservationClosed};
OpenPart open_part = {nullptr, nullptr, 0, 0};

void close_reservation() noexcept
{
    using namespace lockfree_detail;
    uint64_t time = __atomic_load_n(&reservation_word[0], __ATOMIC_ACQUIRE);
    uint64_t state = __atomic_load_n(&reservation_word[1], __ATOMIC_ACQUIRE);
    if ((state & kReservationClosed) != 0) {
        return;
    }
    for (;;) {
        const unsigned __int128 seen = word_of(time, state);
        const unsigned __int128 found = swap_word(seen, word_of(time, state | kReservationClosed));
        if (found == seen) {
            break;
        }
        time = uint64_t(found);
        state = uint64_t(found >> 64);
    }
    wait_for_marked_writers();
    xdiag_trace_system& system = trace_system();
    const uint64_t offset = state & kOffsetMask;
    open_part.part->cursor = open_part.begin + offset;
    system.recordCount = uint32_t(state >> 32);
    if (offset != 0) {
        system.lastTimeHigh = int32_t(time >> 32);
    }
    last_written_time = time;
}

namespace {

// Every record call reads these words: they are written only when they change, so their line stays in every
// core's cache.
template <typename T>
void set(T& word, T value) noexcept
{
    if (load_relaxed(word) != value) {
        store_relaxed(word, value);
    }
}

} // namespace

void open_reservation() noexcept
{
    using namespace lockfree_detail;
    // The lock holder is the only one who closes the word, so an open word stays so until it returns.
    if ((__atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED) & kReservationClosed) == 0) {
        return;
    }
    const xdiag_trace_system& system = trace_system();
    xdiag_trace_buffer* part = system.writeBuffer;
    if (system.active == 0 || part == nullptr || system.bufferSize > kOffsetMask || recorder_open()) {
        set(open_part.open, 0u);
        return;
    }
    // The word's time carries the upper half of the part's last time-sync record, as the fast path needs: every
    // record under the lock leaves lastTimeHigh at the half of the last time written, a close takes both from the
    // word, and a part started afresh is empty.
    const uint64_t offset = uint64_t(part->cursor - part->begin);
    set(open_part.part, part);
    set(open_part.begin, part->begin);
    set(open_part.size, uint64_t(part->end - part->begin));
    set(open_part.open, 1u);
    const uint64_t state = uint64_t(system.recordCount) << 32 | offset;
    const unsigned __int128 closed = word_of(__atomic_load_n(&reservation_word[0], __ATOMIC_RELAXED),
                                             __atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED));
    (void)swap_word(closed, word_of(last_written_time, state));
    t_lastWord[0] = last_written_time;
    t_lastWord[1] = state;
}

} // namespace xdiag
