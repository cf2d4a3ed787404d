// The host lock's layout inside the caller's 64-byte object, and the inline fast path over it: a free lock is taken
// with one compare-and-swap and released with another, without a call out of the library that includes this. The
// host's own calls (mutex.cpp) own everything else: construction, recursion, waiting, parking, waking, refusals and
// injected faults; the fast path hands over to them whenever the case is not the plain one.
#pragma once

#include <stdint.h>

#include "xsys.h"

extern "C" {

// Non-zero while a test has armed a failure of some host service; the fast path then leaves every take to the
// host's call, which decides whether this one fails.
extern XSYS_API uint32_t xhost_faultArmed;

} // extern "C"

namespace xhost {

constexpr uint32_t kLockConstructed = 0x4d555458; // "MUTX"
// Set in the owner word while a waiter may be asleep on it, so the release knows it must wake one. Thread ids stay
// far below this bit (the kernel's limit is 2^22).
constexpr uint32_t kLockParked = 0x80000000u;

struct LockWord {
    uint32_t word;     // 0 free, else the owner's thread id, with kLockParked while waiters may sleep
    uint32_t depth;    // levels the owner holds; touched by the owner only
    uint32_t marker;   // kLockConstructed while the lock is usable
    uint32_t sleepers; // threads past their spin, asleep or about to be
};
static_assert(sizeof(LockWord) <= sizeof(xsys_mutex::opaque), "the lock fits the caller's object");
static_assert(alignof(LockWord) <= alignof(xsys_mutex), "the caller's object is aligned for the lock");

inline LockWord* lock_word(xsys_mutex* mutex) noexcept { return reinterpret_cast<LockWord*>(mutex->opaque.bytes); }

// Takes the constructed `mutex` for the thread `self` (its host thread id) and returns xsys_mutex_wait's status.
// The word is read before the compare-and-swap, so a thread that finds the lock taken leaves the line shared with
// the owner instead of pulling it away.
inline int32_t mutex_take(xsys_mutex* mutex, uint32_t self) noexcept
{
    LockWord* lock = lock_word(mutex);
    uint32_t expected = 0;
    if (__builtin_expect(__atomic_load_n(&xhost_faultArmed, __ATOMIC_RELAXED) == 0 &&
                             __atomic_load_n(&lock->word, __ATOMIC_RELAXED) == 0 &&
                             __atomic_compare_exchange_n(&lock->word, &expected, self, false, __ATOMIC_ACQUIRE,
                                                         __ATOMIC_RELAXED),
                         1)) {
        lock->depth = 1;
        return 0;
    }
    return xsys_mutex_wait(mutex, nullptr);
}

// Releases one level of a lock that `self` took with mutex_take. The last level goes with one compare-and-swap
// unless waiters may sleep; then the host's call releases it and wakes one.
inline void mutex_release(xsys_mutex* mutex, uint32_t self) noexcept
{
    LockWord* lock = lock_word(mutex);
    if (__builtin_expect(lock->depth == 1, 1)) {
        // The depth goes back to 0 while the lock is still held: once the word is free the next owner writes it.
        lock->depth = 0;
        uint32_t expected = self;
        if (__builtin_expect(__atomic_compare_exchange_n(&lock->word, &expected, 0, false, __ATOMIC_RELEASE,
                                                         __ATOMIC_RELAXED),
                             1)) {
            return;
        }
        lock->depth = 1;
    }
    (void)xsys_mutex_unlock(mutex);
}

} // namespace xhost
