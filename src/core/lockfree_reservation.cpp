// Closing and opening the lock-free reservation, both under the buffer lock.
#include "core/lockfree_reservation.h"

#include "core/recorder.h"

namespace xdiag {

alignas(64) uint64_t reservation_word[2] = {0, kReservationClosed};
OpenPart open_part = {{nullptr, nullptr, nullptr, nullptr}, 0, 0};

namespace {

// Swaps the word for the same time with the state change(state), again until no record came in between, and
// returns the word it replaced. Only a holder of the lock closes the word or moves it to another part, so the
// writers meanwhile only add records to the part it is on.
template <typename Change>
unsigned __int128 change_state(unsigned __int128 seen, Change change) noexcept
{
    using namespace lockfree_detail;
    for (;;) {
        const unsigned __int128 found = swap_word(seen, word_of(uint64_t(seen), change(uint64_t(seen >> 64))));
        if (found == seen) {
            return seen;
        }
        seen = found;
    }
}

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

void close_reservation() noexcept
{
    using namespace lockfree_detail;
    const unsigned __int128 open = read_word();
    if ((uint64_t(open >> 64) & kReservationClosed) != 0) {
        return;
    }
    const unsigned __int128 last = change_state(open, [](uint64_t state) { return state | kReservationClosed; });
    wait_for_marked_writers();
    const uint64_t time = uint64_t(last);
    const uint64_t state = uint64_t(last >> 64);
    xdiag_trace_system& system = trace_system();
    const uint64_t offset = state & kOffsetMask;
    const uint32_t index = part_of(state);
    system.buffers[index].cursor = open_part.begin[index] + offset;
    system.recordCount = uint32_t(state >> 32);
    if (offset != 0) {
        system.lastTimeHigh = int32_t(time >> 32);
    }
    last_written_time = time;
}

void open_reservation() noexcept
{
    using namespace lockfree_detail;
    // The lock holder is the only one who closes the word, so an open word stays so until it returns.
    const unsigned __int128 closed = word_of(__atomic_load_n(&reservation_word[0], __ATOMIC_RELAXED),
                                             __atomic_load_n(&reservation_word[1], __ATOMIC_RELAXED));
    if ((uint64_t(closed >> 64) & kReservationClosed) == 0) {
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
    for (int32_t index = 0; index < XDIAG_BUFFER_PARTS; ++index) {
        set(open_part.begin[index], system.buffers[index].begin);
    }
    set(open_part.size, uint64_t(part->end - part->begin));
    set(open_part.open, 1u);
    const uint64_t state =
        uint64_t(system.recordCount) << 32 | uint64_t(system.writeIndex) << kPartShift | offset;
    (void)swap_word(closed, word_of(last_written_time, state));
    t_lastWord[0] = last_written_time;
    t_lastWord[1] = state;
}

namespace {

// The open word as the lock holder finds it, or false when it is closed, when threads beyond the writer marks
// record, or when it is on another part than the exported write part (the exported record was written from
// outside): the locked way then takes the word back first.
bool open_word_in_step(unsigned __int128& seen) noexcept
{
    using namespace lockfree_detail;
    if (writers_share_a_mark()) {
        return false;
    }
    seen = read_word();
    const uint64_t state = uint64_t(seen >> 64);
    return (state & kReservationClosed) == 0 && part_of(state) == uint32_t(trace_system().writeIndex);
}

// The records before `sequence` are whole: the exported count, which a record placed as the writers moved may have
// left behind them, is brought up to it, unless a record in the next part has taken it further already.
void raise_exported_count(uint32_t sequence) noexcept
{
    uint32_t& count = trace_system().recordCount;
    uint32_t shown = __atomic_load_n(&count, __ATOMIC_RELAXED);
    while (int32_t(sequence - shown) > 0 &&
           !__atomic_compare_exchange_n(&count, &shown, sequence, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Moves the writers to the next part in one swap of the word and waits for the records still being written into
// the part they leave, whose filled size it returns.
uint32_t move_to_next_part(unsigned __int128 seen) noexcept
{
    (void)start_next_part();
    const uint64_t next = uint64_t(trace_system().writeIndex) << kPartShift;
    auto onNext = [next](uint64_t state) { return (state & ~(kPartMask | kOffsetMask)) | next; };
    const uint64_t left = uint64_t(change_state(seen, onNext) >> 64);
    wait_for_marked_writers();
    raise_exported_count(uint32_t(left >> 32));
    return uint32_t(left & kOffsetMask);
}

} // namespace

bool hand_over_write_part(uint32_t* filled) noexcept
{
    unsigned __int128 seen;
    if (!open_word_in_step(seen)) {
        return false;
    }
    *filled = (uint64_t(seen >> 64) & kOffsetMask) == 0 ? 0 : move_to_next_part(seen);
    return true;
}

bool make_room_beside_writers(uint32_t needed) noexcept
{
    unsigned __int128 seen;
    if (!open_word_in_step(seen) || needed > trace_system().bufferSize) {
        return false;
    }
    if (open_part.size - (uint64_t(seen >> 64) & kOffsetMask) < needed) {
        (void)move_to_next_part(seen);
    }
    return true;
}

} // namespace xdiag
