// Recursive locks kept in the caller's 64-byte lock object, built for short critical sections under contention: one
// word holds the owner's thread id, so taking a free lock is one compare-and-swap; a waiter spins a bounded while
// with pause and exponential backoff, then parks on the word with a futex. The owner check reads the same word,
// so an unlock by another thread, or the destruction of a held lock, is refused without touching the lock.
#include <linux/futex.h>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include "host/fast_os.h"
#include "host/fault.h"
#include "host/lock_word.h"
#include "xsys.h"

namespace {

// The spin gives a holder of a short section time to finish before a waiter makes system calls. The backoff starts
// at 64 pauses, grows to 1024 and stays there, about 0.5 ms in all: waiters that stay off the word let the owner
// keep its cache lines for long stretches, which under contention is worth more than a quick hand-over, and every
// sleeper costs the unlocks a wake-up call (all measured with the benchmarks).
constexpr uint32_t kSpinRounds = 16;
constexpr uint32_t kFirstPauses = 64;
constexpr uint32_t kMostPauses = 1024;

using xhost::kLockParked;
using Lock = xhost::LockWord;

Lock* lock_of(xsys_mutex* mutex) noexcept
{
    if (mutex == nullptr)
        return nullptr;
    Lock* lock = xhost::lock_word(mutex);
    return lock->marker == xhost::kLockConstructed ? lock : nullptr;
}

// Only the calling thread ever stores its own id in the word, so reading its own id there is proof of ownership.
bool owned_here(const Lock* lock, uint32_t self) noexcept
{
    return (__atomic_load_n(&lock->word, __ATOMIC_RELAXED) & ~kLockParked) == self;
}

bool try_take(Lock* lock, uint32_t expected, uint32_t value) noexcept
{
    return __atomic_compare_exchange_n(&lock->word, &expected, value, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void futex_wait(uint32_t* word, uint32_t value) noexcept
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futex_wake_one(uint32_t* word) noexcept
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

__attribute__((noinline)) void take_contended(Lock* lock, uint32_t self) noexcept
{
    uint32_t pauses = kFirstPauses;
    for (uint32_t round = 0; round < kSpinRounds; ++round) {
        for (uint32_t i = 0; i < pauses; ++i)
            _mm_pause();
        if (__atomic_load_n(&lock->word, __ATOMIC_RELAXED) == 0 && try_take(lock, 0, self))
            return;
        if (pauses < kMostPauses)
            pauses *= 2;
    }
    // Every sleeper finds kLockParked set on the value it sleeps on, and only an unlock clears it, waking one. A
    // thread that was woken takes the lock marked only while others still sleep, so once they are all through the
    // unlocks make no system call again.
    __atomic_add_fetch(&lock->sleepers, 1, __ATOMIC_RELAXED);
    for (;;) {
        uint32_t seen = __atomic_load_n(&lock->word, __ATOMIC_RELAXED);
        if (seen == 0) {
            const bool others = __atomic_load_n(&lock->sleepers, __ATOMIC_RELAXED) > 1;
            if (try_take(lock, 0, self | (others ? kLockParked : 0u))) {
                __atomic_sub_fetch(&lock->sleepers, 1, __ATOMIC_RELAXED);
                return;
            }
            continue;
        }
        if ((seen & kLockParked) == 0) {
            if (!__atomic_compare_exchange_n(&lock->word, &seen, seen | kLockParked, false, __ATOMIC_RELAXED,
                                             __ATOMIC_RELAXED))
                continue;
            seen |= kLockParked;
        }
        futex_wait(&lock->word, seen);
    }
}

} // namespace

extern "C" XSYS_API int32_t xsys_mutex_construct(xsys_mutex* mutex, int32_t kind, int32_t flags) noexcept
{
    if (mutex == nullptr || kind != 0 || flags != 0)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mutexConstruct, &status))
        return status;
    Lock* lock = new (mutex->opaque.bytes) Lock;
    lock->word = 0;
    lock->depth = 0;
    lock->sleepers = 0;
    lock->marker = xhost::kLockConstructed;
    return 0;
}

extern "C" XSYS_API int32_t xsys_mutex_destruct(xsys_mutex* mutex) noexcept
{
    Lock* lock = lock_of(mutex);
    if (lock == nullptr || __atomic_load_n(&lock->word, __ATOMIC_RELAXED) != 0)
        return XSYS_E_INVALID;
    lock->marker = 0;
    return 0;
}

extern "C" XSYS_API int32_t xsys_mutex_wait(xsys_mutex* mutex, int32_t* held) noexcept
{
    if (held != nullptr)
        *held = 0;
    Lock* lock = lock_of(mutex);
    if (lock == nullptr)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mutexWait, &status))
        return status;
    const uint32_t self = xhost::current_thread_id();
    // Read before the compare-and-swap: a thread that finds the lock taken leaves the line with the owner.
    uint32_t seen = __atomic_load_n(&lock->word, __ATOMIC_RELAXED);
    if (__builtin_expect(seen != 0, 0) || !try_take(lock, 0, self)) {
        if ((seen & ~kLockParked) == self) {
            if (lock->depth == UINT32_MAX - 1)
                return XSYS_E_FAILED;
            ++lock->depth;
        } else {
            take_contended(lock, self);
        }
    }
    if (held != nullptr)
        *held = 1;
    return 0;
}

extern "C" XSYS_API int32_t xsys_mutex_unlock(xsys_mutex* mutex) noexcept
{
    Lock* lock = lock_of(mutex);
    if (lock == nullptr || !owned_here(lock, xhost::current_thread_id()))
        return XSYS_E_INVALID;
    if (lock->depth > 0) {
        --lock->depth;
        return 0;
    }
    if (__atomic_exchange_n(&lock->word, 0, __ATOMIC_RELEASE) & kLockParked)
        futex_wake_one(&lock->word);
    return 0;
}

extern "C" XSYS_API void xhost_mutex_adoptAfterFork(xsys_mutex* mutex) noexcept
{
    Lock* lock = lock_of(mutex);
    if (lock == nullptr || __atomic_load_n(&lock->word, __ATOMIC_RELAXED) == 0)
        return;
    // The only thread of the child is the one that forked: whatever it held it holds under its new id, and the
    // parent's sleepers do not exist here.
    xhost::forget_cached_thread_id();
    lock->sleepers = 0;
    __atomic_store_n(&lock->word, xhost::current_thread_id(), __ATOMIC_RELAXED);
}
