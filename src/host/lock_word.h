// The host lock's layout inside the caller's 64-byte object, which the host's calls (mutex.cpp) and its tests share,
// and the fault flag that inline fast paths over host locks test before they take one themselves.
#pragma once

#include <stdint.h>

#include "xsys.h"

extern "C" {

// Non-zero while a test has armed a failure of some host service; an inline fast path then leaves every take to
// the host's call, which decides whether this one fails.
extern XSYS_API uint32_t xhost_faultArmed;

// In a forked child, for a lock its one thread took before the fork: the lock stays held, now under the child's
// thread id, and its levels stay; the parent's waiters are forgotten.
XSYS_API void xhost_mutex_adoptAfterFork(xsys_mutex* mutex) noexcept;

} // extern "C"

namespace xhost {

constexpr uint32_t kLockConstructed = 0x4d555458; // "MUTX"
// Set in the owner word while a waiter may be asleep on it, so the release knows it must wake one. Thread ids stay
// far below this bit (the kernel's limit is 2^22).
constexpr uint32_t kLockParked = 0x80000000u;

struct LockWord {
    uint32_t word;     // 0 free, else the owner's thread id, with kLockParked while waiters may sleep
    // Levels the owner holds beyond the first; touched by the owner only, and 0 whenever the lock is free. A signal
    // handler that takes the lock again on the owner's thread, at whatever instruction of the owner's take or
    // release it arrives, finds the word already naming its thread and raises and restores this count alone.
    uint32_t depth;
    uint32_t marker;   // kLockConstructed while the lock is usable
    uint32_t sleepers; // threads past their spin, asleep or about to be
};
static_assert(sizeof(LockWord) <= sizeof(xsys_mutex::opaque), "the lock fits the caller's object");
static_assert(alignof(LockWord) <= alignof(xsys_mutex), "the caller's object is aligned for the lock");

inline LockWord* lock_word(xsys_mutex* mutex) noexcept { return reinterpret_cast<LockWord*>(mutex->opaque.bytes); }

} // namespace xhost
