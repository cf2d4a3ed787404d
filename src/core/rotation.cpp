// The writer's rotation over the four parts: sealing a full write part, writing the ledger of the lap it ends and
// moving the word on to the next part by the rotation rule (skip the part handed out). Any thread that finds the
// word sealed does the move itself, so the move never waits for the thread that sealed it.
#include <cpuid.h>

#include "core/reservation.h"

namespace xdiag {

namespace {

bool reports_avx() noexcept
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_AVX) != 0;
}

} // namespace

bool atomic_16_byte_loads = reports_avx();

alignas(64) uint64_t reservation_word[2] = {0, word_bits::kClosed};
BufferParts buffer_parts = {};
WriterCommit writer_commit[kWriterSlots] = {};
uint32_t writer_slots_taken = 0;
WriterCommit shared_commit[kCommitShards] = {};
uint64_t dropped_records = 0;

void seal_write_part(Word seen) noexcept
{
    // Keeps I4: from here on no record joins the lap, so its length is the offset the word holds.
    (void)swap_word(reservation_word, seen, word_of(time_of(seen), state_of(seen) | word_bits::kSealed));
}

bool record_ledger(Word sealed) noexcept
{
    const uint64_t state = state_of(sealed);
    const uint32_t part = write_of(state);
    const uint32_t tag = sequence_of(state);
    for (;;) {
        // Loads, not swaps: every thread that finds the word sealed comes here, and swaps would pass the lines
        // between them. A load is not performed before the loads ahead of it, so the word's test below still
        // vouches for the ledger read here.
        const PartLedger ledger = load_ledger(part);
        if (ledger.tag == tag) {
            return true;
        }
        // The ledger read belongs to the lap before this one only while the word is still sealed on it; a thread
        // that comes back to its swap later finds the ledger changed and its swap fails.
        if (load_word() != sealed) {
            return false;
        }
        // Keeps I4: the lap's end is the cumulative count at its start (the lap before it was complete, I5) plus
        // its length.
        const uint64_t fill = offset_of(state);
        if (swap_ledger(part, ledger, {ledger.end + fill, uint32_t(fill), tag})) {
            return true;
        }
    }
}

namespace {

// The part a sealed word moves to: the next by the rotation rule, skipping the part handed out; when that one
// still has a writer of an earlier lap inside (preempted across a whole lap), the one after it. -1: none free.
int32_t next_free_part(uint64_t state) noexcept
{
    const uint32_t leaving = write_of(state);
    for (uint32_t step = 1; step < XDIAG_BUFFER_PARTS; ++step) {
        const uint32_t part = (leaving + step) & 3u;
        if (has_read(state) && part == read_of(state)) {
            continue;
        }
        // A lap the drain has handed out was whole (I7), and so is a fresh part: only a lap overwritten without
        // a drain needs its count summed.
        const PartLedger ledger = load_ledger(part);
        if (ledger.fill == 0 || part_complete(part, ledger)) {
            return int32_t(part);
        }
    }
    return -1;
}

} // namespace

bool can_move_on(uint64_t state) noexcept { return next_free_part(state) >= 0; }

bool move_word_on(Word sealed) noexcept
{
    if (!record_ledger(sealed)) {
        return true;
    }
    const uint64_t state = state_of(sealed);
    const int32_t next = next_free_part(state);
    if (next < 0) {
        return false;
    }
    // Keeps I5 and I6: the swap fails if the drain handed out or released a part since the word was read.
    const uint64_t moved = (state & ~(word_bits::kSealed | word_bits::kWriteMask | word_bits::kUnitsMask)) |
                           uint64_t(next) << word_bits::kWriteShift;
    // The exported view follows with the first record placed there, or with the next drain or lifecycle call.
    (void)swap_word(reservation_word, sealed, word_of(time_of(sealed), moved));
    return true;
}

} // namespace xdiag

extern "C" void xdiag_trace_getNestedDropCount(uint64_t* count) noexcept
{
    *count = __atomic_load_n(&xdiag::dropped_records, __ATOMIC_RELAXED);
}
