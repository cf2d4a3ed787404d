// The buffer lock: a lock whose holder writes the waiting threads' records for them. Each thread that records
// under contention has a slot of its own in the lock; it leaves its request there and spins on its slot. The
// holder, before it lets go, looks at all slots at once (their lines fetched in parallel) and serves every
// waiting request, round after round; after its share it hands the lock to a spinning waiter through that
// waiter's slot. So the stream has one writer at a time, its cache lines stay on one core for long stretches, no
// shared word is written per record, and nobody waits behind more than about a round of the others' requests.
// Callers that want the lock itself (the drain, initialisation) wait on the lock word. A free lock is taken and
// released inline.
#pragma once

#include <stdint.h>

#include "xsys.h"
#include "host/lock_word.h"

namespace xhost {

constexpr uint32_t kSlotCount = 64;
constexpr uint32_t kSlotPayload = 184;

constexpr uint32_t kLockFree = 0;
constexpr uint32_t kLockHeld = 1;
constexpr uint32_t kLockHeldSleepers = 2; // held, and a thread that wants the lock itself may be asleep on it

constexpr uint32_t kSlotIdle = 0;
constexpr uint32_t kSlotWaiting = 1;
constexpr uint32_t kSlotServed = 2;
constexpr uint32_t kSlotOwner = 3; // the holder handed the lock to the slot's owner, which now holds it

struct alignas(64) CombiningSlot {
    // Writes the request in `payload` while the holder holds the lock.
    void (*serve)(CombiningSlot*) noexcept;
    alignas(8) unsigned char payload[kSlotPayload];
    // Where the owner of the slot spins: a line of its own, apart from the lines the holder reads.
    alignas(64) uint32_t state;
};

struct CombiningLock {
    uint32_t word; // kLockFree, kLockHeld or kLockHeldSleepers
    alignas(64) uint32_t lockWaiters; // threads waiting for the lock itself; the holder then stops serving early
    uint32_t sleepers;
    uint32_t wakes;   // what the slot owners sleep on
    uint64_t asleep;  // slot i's owner sleeps: bit i
    uint64_t claimed; // slots owned by threads
    CombiningSlot slots[kSlotCount];
};

} // namespace xhost

extern "C" {

// Makes `lock` free; fails only when "mutex_construct" is made to fail.
XSYS_API int32_t xhost_combining_construct(xhost::CombiningLock* lock) noexcept;
// The calling thread's slot in `lock`, claimed on its first call and given back when it ends; null when every
// slot is owned (the caller then takes the lock itself).
XSYS_API xhost::CombiningSlot* xhost_combining_slot(xhost::CombiningLock* lock) noexcept;
// Publishes the request the caller has written into its `slot` and returns once it is written: by the holder, or
// by the caller itself when the lock came free. 0, or the injected failure status of "mutex_wait".
XSYS_API int32_t xhost_combining_submit(xhost::CombiningLock* lock, xhost::CombiningSlot* slot) noexcept;
// Waits for the lock itself: 1, or the injected failure status of "mutex_wait".
XSYS_API int32_t xhost_combining_hold(xhost::CombiningLock* lock) noexcept;
// The rest of a release: `freedFrom` kLockFree when the caller still holds the lock and requests may wait,
// else the value the caller's release took off the word.
XSYS_API void xhost_combining_release(xhost::CombiningLock* lock, uint32_t freedFrom) noexcept;
// In a forked child: forgets the parent's other threads (their requests and slots) and frees the lock.
XSYS_API void xhost_combining_resetAfterFork(xhost::CombiningLock* lock) noexcept;

} // extern "C"

namespace xhost {

// Takes a free lock, unless a test has armed a host failure: the out-of-line calls then decide.
inline bool combining_try_take(CombiningLock* lock) noexcept
{
    uint32_t expected = kLockFree;
    return __builtin_expect(__atomic_load_n(&xhost_faultArmed, __ATOMIC_RELAXED) == 0 &&
                                __atomic_load_n(&lock->word, __ATOMIC_RELAXED) == kLockFree &&
                                __atomic_compare_exchange_n(&lock->word, &expected, kLockHeld, false,
                                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                            1);
}

// Takes the lock for the caller itself: 1, or the injected failure.
inline int32_t combining_hold(CombiningLock* lock) noexcept
{
    return combining_try_take(lock) ? 1 : xhost_combining_hold(lock);
}

// Frees the lock; once any thread has waited for it, the holder serves the waiting requests first. A thread that
// leaves a request looks at the word after it, and a release looks at the slots after freeing the word, so
// either the waiter takes the free lock or the releaser finds its request.
inline void combining_release(CombiningLock* lock) noexcept
{
    if (__builtin_expect(__atomic_load_n(&lock->claimed, __ATOMIC_RELAXED) == 0, 1)) {
        const uint32_t previous = __atomic_exchange_n(&lock->word, kLockFree, __ATOMIC_SEQ_CST);
        if (__builtin_expect(previous == kLockHeld && __atomic_load_n(&lock->claimed, __ATOMIC_SEQ_CST) == 0, 1)) {
            return;
        }
        xhost_combining_release(lock, previous);
        return;
    }
    xhost_combining_release(lock, kLockFree);
}

} // namespace xhost
