// The buffer lock's contended take and its serving release (the inline halves are in combining_lock.h). A waiter
// spins on its own request, a line nobody else writes until the holder serves it, for a bounded time and then
// sleeps on it; the holder wakes a sleeper only when it finishes that sleeper's request.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include "host/combining_lock.h"
#include "host/fault.h"

namespace {

using xhost::CombiningLock;
using xhost::LockRequest;

// About 20 us at the counter rates of today's machines: far longer than a holder that runs needs to reach a
// request, short enough that a waiter whose holder was preempted gives its core back soon.
constexpr uint64_t kSpinTicks = 50000;
// Records one release serves before it hands the lock on: bounds the holder's own call while the others' records
// keep coming.
constexpr uint32_t kServeShare = 16;

void finish(LockRequest* request, uint32_t state) noexcept
{
    // Once the state is stored the requester may return and its request is gone: only the address is used after.
    const uint32_t before = __atomic_exchange_n(&request->state, state, __ATOMIC_RELEASE);
    if ((before & xhost::kRequestSleeping) != 0)
        syscall(SYS_futex, &request->state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

LockRequest* oldest_first(uintptr_t word) noexcept
{
    LockRequest* newest = reinterpret_cast<LockRequest*>(word & ~xhost::kCombiningHeld);
    LockRequest* ordered = nullptr;
    while (newest != nullptr) {
        LockRequest* next = newest->next;
        newest->next = ordered;
        ordered = newest;
        newest = next;
    }
    return ordered;
}

} // namespace

extern "C" XSYS_API int32_t xhost_combining_construct(CombiningLock* lock) noexcept
{
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mutexConstruct, &status))
        return status;
    lock->batch = nullptr;
    __atomic_store_n(&lock->word, uintptr_t(0), __ATOMIC_RELEASE);
    return 0;
}

extern "C" XSYS_API int32_t xhost_combining_take(CombiningLock* lock, LockRequest* request) noexcept
{
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mutexWait, &status))
        return status;
    request->state = xhost::kRequestWaiting;
    for (;;) {
        uintptr_t seen = __atomic_load_n(&lock->word, __ATOMIC_RELAXED);
        if (seen == 0) {
            if (__atomic_compare_exchange_n(&lock->word, &seen, xhost::kCombiningHeld, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED))
                return 1;
            continue;
        }
        request->next = reinterpret_cast<LockRequest*>(seen & ~xhost::kCombiningHeld);
        if (__atomic_compare_exchange_n(&lock->word, &seen, reinterpret_cast<uintptr_t>(request) | xhost::kCombiningHeld,
                                        false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            break;
    }
    const uint64_t start = __rdtsc();
    for (;;) {
        const uint32_t state = __atomic_load_n(&request->state, __ATOMIC_ACQUIRE);
        if ((state & ~xhost::kRequestSleeping) != xhost::kRequestWaiting)
            return state == xhost::kRequestOwner ? 1 : 0;
        if (__rdtsc() - start < kSpinTicks) {
            _mm_pause();
            continue;
        }
        uint32_t expected = xhost::kRequestWaiting;
        if (state == expected &&
            !__atomic_compare_exchange_n(&request->state, &expected, expected | xhost::kRequestSleeping, false,
                                         __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            continue;
        syscall(SYS_futex, &request->state, FUTEX_WAIT_PRIVATE, xhost::kRequestWaiting | xhost::kRequestSleeping,
                nullptr, nullptr, 0);
    }
}

extern "C" XSYS_API void xhost_combining_release(CombiningLock* lock) noexcept
{
    for (uint32_t served = 0;;) {
        LockRequest* request = lock->batch;
        if (request == nullptr) {
            uintptr_t expected = xhost::kCombiningHeld;
            if (__atomic_compare_exchange_n(&lock->word, &expected, uintptr_t(0), false, __ATOMIC_RELEASE,
                                            __ATOMIC_RELAXED))
                return;
            request = oldest_first(__atomic_exchange_n(&lock->word, xhost::kCombiningHeld, __ATOMIC_ACQUIRE));
        }
        lock->batch = request->next;
        if (request->serve == nullptr || served == kServeShare) {
            finish(request, xhost::kRequestOwner);
            return;
        }
        request->serve(request);
        finish(request, xhost::kRequestServed);
        ++served;
    }
}

extern "C" XSYS_API void xhost_combining_resetAfterFork(CombiningLock* lock) noexcept
{
    lock->batch = nullptr;
    __atomic_store_n(&lock->word, uintptr_t(0), __ATOMIC_RELEASE);
}
