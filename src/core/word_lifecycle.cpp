// Closing and opening the reservation word for the lifecycle calls, which free, clear or copy the parts and so
// must have them to themselves, and the exported view of the word that they and the drain leave behind.
#include "core/locks.h"

#include "core/recorder.h"

namespace xdiag {

namespace {

// About 20 us of spinning before a waiter gives its core to a writer that may have been preempted.
constexpr uint64_t kSpinTicks = 50000;

// The cumulative count at which part `part` holds no record still being written, given the closed word.
uint64_t whole_at(uint32_t part, uint64_t state) noexcept
{
    const PartLedger ledger = read_ledger(part);
    if (part != write_of(state) || ((state & word_bits::kSealed) != 0 && ledger.tag == sequence_of(state))) {
        return ledger.end;
    }
    return ledger.end + offset_of(state);
}

} // namespace

uint32_t lifecycle_busy = 0;

bool wait_for_lifecycle() noexcept
{
    if (t_bufferSection != 0) {
        return false;
    }
    for (uint64_t start = __rdtsc(); load_acquire(lifecycle_busy) != 0;) {
        if (__rdtsc() - start < kSpinTicks) {
            _mm_pause();
        } else {
            xhost::yield_core();
        }
    }
    return true;
}

void close_word() noexcept
{
    store_release(lifecycle_busy, 1u);
    Word seen = read_word();
    // Keeps I8: once closed no reservation succeeds, so the counts below only rise to what is reserved.
    while ((state_of(seen) & word_bits::kClosed) == 0) {
        const Word found = swap_word(reservation_word, seen, word_of(time_of(seen), state_of(seen) | word_bits::kClosed));
        seen = found == seen ? read_word() : found;
    }
    if (load_relaxed(buffer_parts.size) == 0) {
        return;
    }
    const uint64_t state = state_of(seen);
    for (uint32_t part = 0; part < XDIAG_BUFFER_PARTS; ++part) {
        const uint64_t target = whole_at(part, state);
        for (uint64_t start = __rdtsc(); committed(part) != target;) {
            if (__rdtsc() - start < kSpinTicks) {
                _mm_pause();
            } else {
                xhost::yield_core();
            }
        }
    }
    // The exported view of a closed buffer is exact.
    show_word();
}

void open_word_on_new_buffer(uint32_t sequence) noexcept
{
    xdiag_trace_system& system = trace_system();
    store_relaxed(system.recordCount, sequence);
    for (uint32_t part = 0; part < XDIAG_BUFFER_PARTS; ++part) {
        store_relaxed(buffer_parts.begin[part], system.buffers[part].begin);
        store_relaxed(system.buffers[part].cursor, system.buffers[part].begin);
        clear_committed(part);
        const PartLedger fresh = {0, 0, sequence - 1};
        swap_ledger(part, read_ledger(part), fresh);
    }
    const uint64_t size = system.bufferSize < kMaxPartFill ? system.bufferSize : kMaxPartFill;
    store_relaxed(buffer_parts.size, size);
    store_relaxed(buffer_parts.recorderEnds, recorder_ends());
    // A time later than the last one placed, so no thread's remembered word from the old buffer matches.
    const Word closed = read_word();
    const uint64_t read = xhost::counter_read();
    const uint64_t time = read > time_of(closed) ? read : time_of(closed) + 1;
    // Keeps I8: the parts above are in place before a record can see the open word (the swap is a full barrier).
    (void)swap_word(reservation_word, closed, word_of(time, uint64_t(sequence) << 32));
    store_relaxed(system.readIndex, int32_t(-1));
    show_word();
}

void reopen_word() noexcept
{
    Word seen = read_word();
    // Keeps I8: only the holder that closed the word opens it, on the parts it left in place.
    while ((state_of(seen) & word_bits::kClosed) != 0) {
        const Word found =
            swap_word(reservation_word, seen, word_of(time_of(seen), state_of(seen) & ~word_bits::kClosed));
        seen = found == seen ? read_word() : found;
    }
}

void show_word() noexcept
{
    xdiag_trace_system& system = trace_system();
    const Word word = read_word();
    const uint64_t state = state_of(word);
    store_relaxed(system.recordCount, sequence_of(state));
    if (load_relaxed(buffer_parts.size) == 0) {
        return;
    }
    const uint32_t write = write_of(state);
    for (uint32_t part = 0; part < XDIAG_BUFFER_PARTS; ++part) {
        const uint64_t filled = part == write ? offset_of(state) : read_ledger(part).fill;
        store_relaxed(system.buffers[part].cursor, load_relaxed(buffer_parts.begin[part]) + filled);
    }
    store_relaxed(system.writeIndex, int32_t(write));
    store_relaxed(system.writeBuffer, &system.buffers[write]);
    store_relaxed(system.readIndex, has_read(state) ? int32_t(read_of(state)) : int32_t(-1));
    store_relaxed(system.lastTimeHigh, offset_of(state) != 0 ? int32_t(time_of(word) >> 32) : int32_t(-1));
}

} // namespace xdiag
