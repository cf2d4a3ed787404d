// The buffer lock: a lock whose holder writes the waiters' records for them. A thread that finds it held pushes a
// request onto the lock word and spins on the request, then sleeps; the holder, before it lets go, takes the
// pushed requests and serves them oldest first, so the stream has one writer at a time, the cursor's cache line
// stays on one core and nobody waits behind more than the requests ahead of it. A request without a serve
// function (or one beyond the holder's share) is handed the lock itself, with the rest of the batch to serve.
// A free lock is taken and released inline with one compare-and-swap each.
#pragma once

#include <stdint.h>

#include "xsys.h"
#include "host/lock_word.h"

namespace xhost {

struct LockRequest {
    LockRequest* next;
    // Writes the requester's record while the holder holds the lock; null: the requester wants the lock itself.
    void (*serve)(LockRequest*) noexcept;
    uint32_t state; // kRequestWaiting, kRequestServed or kRequestOwner; kRequestSleeping while parked on it
};

constexpr uint32_t kRequestWaiting = 1;
constexpr uint32_t kRequestServed = 2;
constexpr uint32_t kRequestOwner = 3;
constexpr uint32_t kRequestSleeping = 0x100;

constexpr uintptr_t kCombiningHeld = 1;

struct CombiningLock {
    uintptr_t word;     // 0 free; else kCombiningHeld or-ed with the newest pushed request, if any
    LockRequest* batch; // requests taken off the word and not yet served, oldest first; the holder's alone
};

} // namespace xhost

extern "C" {

// Makes `lock` free; fails only when "mutex_construct" is made to fail.
XSYS_API int32_t xhost_combining_construct(xhost::CombiningLock* lock) noexcept;
// The contended take and the release that serves or hands over, out of line in libxhost. The take returns 1 when
// the caller holds the lock, 0 when the holder served `request`, or the injected failure status of "mutex_wait".
XSYS_API int32_t xhost_combining_take(xhost::CombiningLock* lock, xhost::LockRequest* request) noexcept;
XSYS_API void xhost_combining_release(xhost::CombiningLock* lock) noexcept;
// In a forked child: drops the parent's waiting requests (their threads do not exist here) and frees the lock.
XSYS_API void xhost_combining_resetAfterFork(xhost::CombiningLock* lock) noexcept;

} // extern "C"

namespace xhost {

// Takes a free lock, unless a test has armed a host failure: the out-of-line take then decides.
inline bool combining_try_take(CombiningLock* lock) noexcept
{
    uintptr_t expected = 0;
    return __builtin_expect(__atomic_load_n(&xhost_faultArmed, __ATOMIC_RELAXED) == 0 &&
                                __atomic_load_n(&lock->word, __ATOMIC_RELAXED) == 0 &&
                                __atomic_compare_exchange_n(&lock->word, &expected, kCombiningHeld, false,
                                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                            1);
}

// 1: the caller holds the lock; 0: `request` was served; negative: the injected failure, the lock not held.
inline int32_t combining_take(CombiningLock* lock, LockRequest* request) noexcept
{
    return combining_try_take(lock) ? 1 : xhost_combining_take(lock, request);
}

inline void combining_release(CombiningLock* lock) noexcept
{
    uintptr_t expected = kCombiningHeld;
    if (__builtin_expect(lock->batch == nullptr &&
                             __atomic_compare_exchange_n(&lock->word, &expected, uintptr_t(0), false,
                                                         __ATOMIC_RELEASE, __ATOMIC_RELAXED),
                         1)) {
        return;
    }
    xhost_combining_release(lock);
}

} // namespace xhost
