// Ways for many threads to place records into one stream in time order, reduced to their core so that each can be
// measured beside the record path: every one reads the counter, holds it to the last time placed, moves a shared
// cursor over a 4 MiB ring and copies the same 36-byte record there. They are what the buffer lock could become:
//   - ticket: a FIFO lock, every waiter spinning on the one "now serving" word;
//   - queue: a FIFO lock whose waiters each spin on a node of their own and are handed the lock by their
//     predecessor (one line moves per hand-over);
//   - lock-free: no lock at all; the time and the cursor are one 16-byte word moved by compare-and-swap, so the
//     time placed is never below the one placed before it and nobody waits for a thread that is off its core.
// None of them sleeps; they measure what the hand-over itself costs.
#pragma once

#include <x86intrin.h>

#include <atomic>
#include <cstdint>

#include "bench_counter.h"
#include "ring_record.h"

namespace bench::candidates {

using ring_record::kRecordSize;

inline void place(size_t cursor, uint64_t now) noexcept { ring_record::write(cursor, now, 1u); }

// What a lock guards: the last time placed and the cursor, on a line of their own.
struct alignas(64) Stream {
    uint64_t lastTime = 0;
    size_t cursor = 0;

    void record() noexcept
    {
        const uint64_t read = counter();
        lastTime = read > lastTime ? read : lastTime;
        place(cursor, lastTime);
        cursor += kRecordSize;
    }
};

class TicketLock {
public:
    void lock() noexcept
    {
        const uint32_t mine = next_.fetch_add(1, std::memory_order_relaxed);
        while (serving_.load(std::memory_order_acquire) != mine) {
            _mm_pause();
        }
    }
    void unlock() noexcept
    {
        serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

private:
    alignas(64) std::atomic<uint32_t> next_{0};
    alignas(64) std::atomic<uint32_t> serving_{0};
};

class QueueLock {
public:
    struct alignas(64) Node {
        std::atomic<Node*> next{nullptr};
        std::atomic<bool> waiting{false};
    };

    void lock(Node& node) noexcept
    {
        node.next.store(nullptr, std::memory_order_relaxed);
        node.waiting.store(true, std::memory_order_relaxed);
        Node* before = tail_.exchange(&node, std::memory_order_acq_rel);
        if (before == nullptr) {
            return;
        }
        before->next.store(&node, std::memory_order_release);
        while (node.waiting.load(std::memory_order_acquire)) {
            _mm_pause();
        }
    }
    void unlock(Node& node) noexcept
    {
        Node* next = node.next.load(std::memory_order_acquire);
        if (next == nullptr) {
            Node* expected = &node;
            if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_release,
                                              std::memory_order_relaxed)) {
                return;
            }
            while ((next = node.next.load(std::memory_order_acquire)) == nullptr) {
                _mm_pause();
            }
        }
        next->waiting.store(false, std::memory_order_release);
    }

private:
    alignas(64) std::atomic<Node*> tail_{nullptr};
};

// The 16-byte word: the last time placed and the cursor. The halves are read one by one; the compare-and-swap
// finds out whether they belonged together.
class LockFreeStream {
public:
    void record() noexcept
    {
        unsigned __int128 seen = (unsigned __int128)(__atomic_load_n(&word_[1], __ATOMIC_RELAXED)) << 64 |
                                 __atomic_load_n(&word_[0], __ATOMIC_RELAXED);
        for (;;) {
            const uint64_t last = uint64_t(seen);
            const uint64_t cursor = uint64_t(seen >> 64);
            const uint64_t read = counter();
            const uint64_t now = read > last ? read : last;
            const unsigned __int128 wanted = (unsigned __int128)(cursor + kRecordSize) << 64 | now;
            const unsigned __int128 found = __sync_val_compare_and_swap(word(), seen, wanted);
            if (found == seen) {
                place(cursor, now);
                return;
            }
            seen = found;
        }
    }

private:
    unsigned __int128* word() noexcept { return reinterpret_cast<unsigned __int128*>(word_); }

    alignas(64) uint64_t word_[2] = {0, 0}; // time, cursor
};

inline Stream ticketStream;
inline TicketLock ticketLock;
inline Stream queueStream;
inline QueueLock queueLock;
inline LockFreeStream lockFreeStream;

inline void record_ticket() noexcept
{
    ticketLock.lock();
    ticketStream.record();
    ticketLock.unlock();
}

inline void record_queue() noexcept
{
    thread_local QueueLock::Node node;
    queueLock.lock(node);
    queueStream.record();
    queueLock.unlock(node);
}

inline void record_lock_free() noexcept { lockFreeStream.record(); }

} // namespace bench::candidates
