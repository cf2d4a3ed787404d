// The reservation word and the per-part accounts that make up the record buffer's shared state. The rules that
// every change of them keeps (I1 to I9) are written once, in docs/concurrency.md; each atomic operation below and
// in the core names the rule it keeps.
#pragma once

#include <cstdint>

#include <emmintrin.h>

#include "xdiag.h"
#include "core/atomic_word.h"

// The thread sanitizer sees neither the order that a plain x86 instruction keeps nor the atomicity of a 16-byte
// load, so its builds take locked instructions where the others need none.
#if defined(__SANITIZE_THREAD__)
#define XDIAG_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define XDIAG_THREAD_SANITIZER 1
#endif
#endif

namespace xdiag {

// word[0] is the time of the last record placed; word[1] is the state:
//   bits 63..32  sequence number of the next record
//   bit  31      closed: a lifecycle call owns the buffer, nothing is placed
//   bit  30      sealed: the write part takes no more records; whoever sees it moves the word on
//   bits 29..28  index of the write part
//   bit  27      a part is handed out; bits 26..25 its index
//   bits 24..0   the write part's filled length in 4-byte units
namespace word_bits {
constexpr uint64_t kSequenceOne = uint64_t(1) << 32;
constexpr uint64_t kClosed = uint64_t(1) << 31;
constexpr uint64_t kSealed = uint64_t(1) << 30;
constexpr uint32_t kWriteShift = 28;
constexpr uint64_t kWriteMask = uint64_t(3) << kWriteShift;
constexpr uint64_t kReadValid = uint64_t(1) << 27;
constexpr uint32_t kReadShift = 25;
constexpr uint64_t kReadMask = kReadValid | uint64_t(3) << kReadShift;
constexpr uint64_t kUnitsMask = (uint64_t(1) << 25) - 1;
} // namespace word_bits

// The most of a part that the word's offset can address; a larger part is filled up to here.
constexpr uint64_t kMaxPartFill = word_bits::kUnitsMask * 4;

using Word = unsigned __int128;

inline Word word_of(uint64_t time, uint64_t state) noexcept { return Word(state) << 64 | time; }
inline uint64_t time_of(Word word) noexcept { return uint64_t(word); }
inline uint64_t state_of(Word word) noexcept { return uint64_t(word >> 64); }
inline uint32_t sequence_of(uint64_t state) noexcept { return uint32_t(state >> 32); }
inline uint32_t write_of(uint64_t state) noexcept { return uint32_t(state >> word_bits::kWriteShift) & 3u; }
inline uint64_t offset_of(uint64_t state) noexcept { return (state & word_bits::kUnitsMask) * 4; }
inline bool has_read(uint64_t state) noexcept { return (state & word_bits::kReadValid) != 0; }
inline uint32_t read_of(uint64_t state) noexcept { return uint32_t(state >> word_bits::kReadShift) & 3u; }

alignas(64) extern uint64_t reservation_word[2];

// The 16-byte compare-and-swap: the __sync builtin is a full barrier by its definition, so whatever a thread
// stored before a successful swap is visible to every thread whose later swap or read of the word sees its
// result, and a thread's loads after its swap are not moved before it.
inline Word swap_word(uint64_t* at, Word expected, Word wanted) noexcept
{
    return __sync_val_compare_and_swap(reinterpret_cast<Word*>(at), expected, wanted);
}

// Reads a 16-byte word with a swap that changes nothing: a torn pair of loads could join halves of two values.
inline Word read16(uint64_t* at) noexcept { return swap_word(at, 0, 0); }
inline Word read_word() noexcept { return read16(reservation_word); }

// Whether an aligned 16-byte load is one atomic access, as on every processor that reports AVX (both x86 vendors'
// manuals say so). Until the library's initializers have run it is false, and load16 reads with a swap.
extern bool atomic_16_byte_loads;

// Reads a 16-byte word without taking its line from the other processors' caches, where a read with a swap would:
// threads that all find the word sealed read it and the ledgers side by side. A load is ordered after the
// thread's loads and locked instructions before it, but not after its plain stores: only where none of those
// matters is it used in place of read16.
inline Word load16(const uint64_t* at) noexcept
{
#ifndef XDIAG_THREAD_SANITIZER
    if (__builtin_expect(load_relaxed(atomic_16_byte_loads), 1)) {
        __m128i value;
        __asm__ __volatile__("movdqa %1, %0" : "=x"(value) : "m"(*reinterpret_cast<const __m128i*>(at)) : "memory");
        const uint64_t low = uint64_t(_mm_cvtsi128_si64(value));
        return Word(uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(value, value)))) << 64 | low;
    }
#endif
    return read16(const_cast<uint64_t*>(at));
}
inline Word load_word() noexcept { return load16(reservation_word); }

// What one lap of a part came to, set once by whoever moves the word off the part: `end` is the cumulative
// committed count that the part reaches when every record of the lap is whole, `fill` the lap's length (0 once
// the drain has handed the lap out), `tag` the sequence number of the record behind the lap's last.
struct alignas(16) PartLedger {
    uint64_t end;
    uint32_t fill;
    uint32_t tag;
};

// The parts as the writers see them, changed only while the word is closed. `recorderEnds`, while the parts lie
// in a recorder file, is where the file's header keeps each part's reserved end.
struct alignas(64) BufferParts {
    uint8_t* begin[XDIAG_BUFFER_PARTS];
    uint64_t size; // bytes of a part that records may fill
    uint64_t* recorderEnds;
    // Away from the fields above, which every record call reads: a ledger is changed (and read by the drain)
    // with a swap, and a swap takes its line from every other processor's cache.
    alignas(64) PartLedger ledger[XDIAG_BUFFER_PARTS];
};
extern BufferParts buffer_parts;

// Bytes of whole records placed into each part since the buffer was built, over all its laps. Each thread that
// records has a slot of its own (a line holding its count for every part), taken at its first record and kept for
// the life of the process, so a thread's count has one writer: itself and the signal handlers that interrupt it.
// Threads beyond the slots share 16 shards picked by their id. A part's count is the sum over the slots taken and
// the shards: a read of one line per thread that has recorded in the process's life (256 KiB at most), which the
// drain's hand-out, the lifecycle calls and a move onto a part overwritten without a drain pay.
constexpr uint32_t kWriterSlots = 4096;
struct alignas(64) WriterCommit {
    uint64_t bytes[XDIAG_BUFFER_PARTS];
};
extern WriterCommit writer_commit[kWriterSlots];
extern uint32_t writer_slots_taken;

constexpr uint32_t kCommitShards = 16;
extern WriterCommit shared_commit[kCommitShards];

// This thread's slot plus one, kNoWriterSlot once none was left, 0 before its first record. A plain
// initial-exec variable, valid at every point of a thread's exit.
constexpr uint32_t kNoWriterSlot = ~0u;
inline thread_local uint32_t t_writerSlot __attribute__((tls_model("initial-exec"))) = 0;

// Keeps I3: adds a record's length to its part's count after every byte of the record. In a slot of its own the
// addition is one instruction without the lock prefix, which a signal handler cannot split and which does not
// wait for the record's stores to leave the store buffer, as a locked instruction would: the processor makes
// stores visible in program order, so whoever reads the count also sees the bytes before it. Shared shards, and
// builds for the thread sanitizer (which cannot see the instruction's order), take a locked release addition.
inline void commit_record(uint32_t part, uint32_t thread, uint64_t bytes) noexcept
{
    uint32_t slot = t_writerSlot;
    if (__builtin_expect(slot == 0, 0)) {
        const uint32_t taken = __atomic_fetch_add(&writer_slots_taken, 1u, __ATOMIC_RELAXED);
        slot = taken < kWriterSlots ? taken + 1 : kNoWriterSlot;
        t_writerSlot = slot;
    }
    // A thread without a slot takes a shard by its id spread by a multiplicative hash, since ids of threads
    // started together are close.
    uint64_t* const count = slot != kNoWriterSlot ? &writer_commit[slot - 1].bytes[part]
                                                  : &shared_commit[(thread * 0x9e3779b9u) >> 28].bytes[part];
#ifndef XDIAG_THREAD_SANITIZER
    if (__builtin_expect(slot != kNoWriterSlot, 1)) {
        __asm__ __volatile__("addq %1, %0" : "+m"(*count) : "r"(bytes) : "memory");
        return;
    }
#endif
    __atomic_fetch_add(count, bytes, __ATOMIC_RELEASE);
}

// The slots taken so far, of those there are.
inline uint32_t writer_slots_in_use() noexcept
{
    const uint32_t taken = __atomic_load_n(&writer_slots_taken, __ATOMIC_ACQUIRE);
    return taken < kWriterSlots ? taken : kWriterSlots;
}

// The part's committed count, read count by count with acquire order. Counts only grow, and a part that is not
// the write part never counts beyond its ledger's end, so a sum that reaches the end read every count at its
// final value. A slot taken after its number was read here can only make the sum short, never reach the end early.
inline uint64_t committed(uint32_t part) noexcept
{
    uint64_t sum = 0;
    for (const WriterCommit& shard : shared_commit) {
        sum += __atomic_load_n(&shard.bytes[part], __ATOMIC_ACQUIRE);
    }
    for (uint32_t slot = 0, slots = writer_slots_in_use(); slot < slots; ++slot) {
        sum += __atomic_load_n(&writer_commit[slot].bytes[part], __ATOMIC_ACQUIRE);
    }
    return sum;
}

// Clears every count of a part; only while no record is under way (the word closed and every count reached, or a
// fork's child), when no thread is taking a slot either: a slot is taken just before its first addition.
inline void clear_committed(uint32_t part) noexcept
{
    for (WriterCommit& shard : shared_commit) {
        __atomic_store_n(&shard.bytes[part], uint64_t(0), __ATOMIC_RELAXED);
    }
    for (uint32_t slot = 0, slots = writer_slots_in_use(); slot < slots; ++slot) {
        __atomic_store_n(&writer_commit[slot].bytes[part], uint64_t(0), __ATOMIC_RELAXED);
    }
}

inline PartLedger ledger_of(Word value) noexcept
{
    return {uint64_t(value), uint32_t(value >> 64), uint32_t(value >> 96)};
}
inline PartLedger read_ledger(uint32_t part) noexcept
{
    return ledger_of(read16(reinterpret_cast<uint64_t*>(&buffer_parts.ledger[part])));
}
// A ledger read with load16, under the same condition.
inline PartLedger load_ledger(uint32_t part) noexcept
{
    return ledger_of(load16(reinterpret_cast<const uint64_t*>(&buffer_parts.ledger[part])));
}

// Replaces `seen` by `wanted`: false when the ledger held something else.
inline bool swap_ledger(uint32_t part, const PartLedger& seen, const PartLedger& wanted) noexcept
{
    const Word expected = Word(uint64_t(seen.tag) << 32 | seen.fill) << 64 | seen.end;
    const Word next = Word(uint64_t(wanted.tag) << 32 | wanted.fill) << 64 | wanted.end;
    return swap_word(reinterpret_cast<uint64_t*>(&buffer_parts.ledger[part]), expected, next) == expected;
}

// A part that is not the write part and whose every reserved record is whole: keeps I5 for a move onto it and I7
// for a hand-out. The acquire load pairs with the writers' release additions, so their bytes are seen.
inline bool part_complete(uint32_t part, const PartLedger& ledger) noexcept
{
    return committed(part) == ledger.end;
}

// The rare half of the record path, out of line (rotation.cpp).

// Seals the write part of `seen` (open, the record does not fit): true when the word changed meanwhile or is
// now sealed; the caller reads it again.
void seal_write_part(Word seen) noexcept;

// Moves a sealed word on to the next part by the rotation rule. False when every part it could move to still
// has a writer of an earlier lap inside: the record that found it so is dropped and counted.
bool move_word_on(Word sealed) noexcept;

// True when a word in `state`, sealed, could move on now. Only a move makes a free part busy, and only the drain
// changes the part handed out, so a drain that finds one may seal the write part knowing the move succeeds.
bool can_move_on(uint64_t state) noexcept;

// Writes the ledger of the lap that `sealed` closes, if nobody has yet: false when the word has changed since.
bool record_ledger(Word sealed) noexcept;

// Non-zero from the moment a lifecycle call closes the word until it lets go of the buffer lock: a record call
// that meets the closed word (or `active` at 0) meanwhile waits for it instead of being lost, as a record call
// would that waited for the lock. wait_for_lifecycle() returns once it is 0, or false at once for a call that
// interrupted a buffer-lock call of its own thread (a signal handler's), which must not wait for itself.
extern uint32_t lifecycle_busy;
bool wait_for_lifecycle() noexcept;

// Records dropped because no part was free to move to, or because a lifecycle call had closed the buffer.
extern uint64_t dropped_records;
inline void count_drop() noexcept { __atomic_fetch_add(&dropped_records, uint64_t(1), __ATOMIC_RELAXED); }


} // namespace xdiag
