// The drain: hands out the oldest part whose records are all whole, by pointer, and moves nothing but the
// reservation word. The part handed out last is named in the word, which keeps the writers off it until the next
// drain call, so the client reads it without a lock. A drain loop (calls until *size comes back 0) ends: it hands
// out only parts that hold records placed before its first call; each calling thread has a loop of its own.
#include "xdiag.h"
#include "core/locks.h"

namespace xdiag {

namespace {

// How long the drain looks again at a part whose last record is still being written, about 2 us: a record takes
// a fraction of that unless its thread is off its CPU, which the drain does not wait for.
constexpr uint64_t kWholeWaitTicks = 5000;

bool whole_soon(uint32_t part, const PartLedger& ledger) noexcept
{
    for (uint64_t start = __rdtsc(); !part_complete(part, ledger);) {
        if (__rdtsc() - start > kWholeWaitTicks) {
            return false;
        }
        _mm_pause();
    }
    return true;
}

// The calling thread's loop: opened by its first call after one that returned 0. Each thread that drains has a
// loop of its own, so one thread's loop never ends another's early.
struct DrainLoop {
    bool open;
    bool caughtUp;  // the part holding the record before `start` is handed out
    uint32_t start; // sequence number of the next record when the loop's first call began
};
thread_local DrainLoop t_loop __attribute__((tls_model("initial-exec"))) = {false, false, 0};

// The part handed out by the call before is the writers' again: keeps I6.
void release_read() noexcept
{
    Word seen = read_word();
    while (has_read(state_of(seen))) {
        const Word wanted = word_of(time_of(seen), state_of(seen) & ~word_bits::kReadMask);
        const Word found = swap_word(reservation_word, seen, wanted);
        seen = found == seen ? wanted : found;
    }
}

// The oldest lap not handed out: any part but the write part, and the write part once it is sealed and its lap
// ledgered (it stays the write part when no part was free to move to). -1: none.
int32_t oldest_lap(uint64_t state, PartLedger& oldest) noexcept
{
    int32_t found = -1;
    uint32_t oldestAge = 0;
    for (uint32_t part = 0; part < XDIAG_BUFFER_PARTS; ++part) {
        const PartLedger ledger = read_ledger(part);
        const bool ledgered = part != write_of(state) ||
                              ((state & word_bits::kSealed) != 0 && ledger.tag == sequence_of(state));
        const uint32_t age = sequence_of(state) - ledger.tag;
        if (ledgered && ledger.fill != 0 && (found < 0 || age > oldestAge)) {
            found = int32_t(part);
            oldest = ledger;
            oldestAge = age;
        }
    }
    return found;
}

// Hands out one part into *size and *data, or nothing, which ends the loop.
void hand_out(uint32_t* size, uint8_t** data) noexcept
{
    if (!t_loop.open) {
        t_loop = {true, false, sequence_of(state_of(read_word()))};
    }
    if (t_loop.caughtUp) {
        t_loop.open = false;
        return;
    }
    for (;;) {
        const Word seen = read_word();
        const uint64_t state = state_of(seen);
        PartLedger ledger{};
        const int32_t part = oldest_lap(state, ledger);
        if (part >= 0) {
            // A part whose writers are still inside is handed out by a later call, after the oldest-first order.
            if (!whole_soon(uint32_t(part), ledger)) {
                t_loop.open = false;
                return;
            }
            // Keeps I6: from this swap on no move lands on the part; it fails if the word moved onto it since.
            const uint64_t named = (state & ~word_bits::kReadMask) | word_bits::kReadValid |
                                   uint64_t(part) << word_bits::kReadShift;
            if (swap_word(reservation_word, seen, word_of(time_of(seen), named)) != seen) {
                continue;
            }
            (void)swap_ledger(uint32_t(part), ledger, {ledger.end, 0, ledger.tag});
            xdiag_trace_system& system = trace_system();
            uint8_t* const begin = load_relaxed(buffer_parts.begin[part]);
            *data = begin;
            *size = ledger.fill;
            store_relaxed(system.readIndex, part);
            store_relaxed(system.buffers[part].cursor, begin);
            t_loop.caughtUp = int32_t(ledger.tag - t_loop.start) >= 0;
            return;
        }
        if ((state & word_bits::kSealed) != 0) {
            if (!move_word_on(seen)) {
                (void)record_ledger(seen);
            }
        } else if (offset_of(state) != 0 && (state & word_bits::kClosed) == 0 && can_move_on(state)) {
            seal_write_part(seen);
        } else {
            t_loop.open = false;
            return;
        }
    }
}

} // namespace

void reset_drain_loop() noexcept { t_loop.open = false; }

void begin_drain_loop() noexcept
{
    BufferGuard lock;
    if (!lock.failed()) {
        reset_drain_loop();
    }
}

} // namespace xdiag

extern "C" {

int32_t xdiag_trace_getBuffer(uint32_t* size, uint8_t** data) noexcept
{
    using namespace xdiag;
    *size = 0;
    *data = nullptr;
    xdiag_trace_system& system = trace_system();
    if (system.initialized == 0) {
        return XDIAG_E_NOT_INITIALIZED;
    }
    BufferGuard lock;
    if (lock.failed()) {
        return lock.status();
    }
    store_relaxed(system.readIndex, int32_t(-1));
    release_read();
    if (load_relaxed(trace_system().active) == 0 || load_relaxed(buffer_parts.size) == 0) {
        return 0;
    }
    hand_out(size, data);
    show_word();
    return 0;
}

int32_t xdiag_trace_getBufferSize(uint64_t* total) noexcept
{
    *total = XDIAG_BUFFER_PARTS * xdiag::trace_system().bufferSize;
    return 0;
}

} // extern "C"
