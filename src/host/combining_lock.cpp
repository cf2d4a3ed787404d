// The buffer lock's out-of-line halves (the inline ones are in combining_lock.h). A slot owner spins on its own
// slot for a bounded time and then sleeps; a release that served requests or handed the lock on wakes the
// sleepers, if there are any, and a release that finds a request left after its last round takes the lock back
// for it. A thread that wants the lock itself spins and then sleeps on the lock word, and the holder stops
// serving early for it.
#include <linux/futex.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include "host/combining_lock.h"
#include "host/fault.h"

namespace {

using xhost::CombiningLock;
using xhost::CombiningSlot;

// About 20 us at the counter rates of today's machines: far longer than a running holder needs to reach a
// request, short enough that a waiter whose holder was preempted gives its core back soon.
constexpr uint64_t kSpinTicks = 50000;
// Requests one release serves before it lets a spinning waiter take over: bounds the holder's own call.
constexpr uint32_t kServeShare = 32;
// Rounds that found nothing a holder that has served makes before it lets go.
constexpr uint32_t kIdleRounds = 4;

void futex_wait(uint32_t* word, uint32_t value) noexcept
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futex_wake(uint32_t* word, int32_t count) noexcept
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

uint32_t slot_index(const CombiningLock* lock, const CombiningSlot* slot) noexcept
{
    return uint32_t(slot - lock->slots);
}

// The slot the calling thread owns. It goes back when the thread ends, through a thread-specific key whose value
// is the slot: unlike a thread-local object with a destructor, registering it allocates nothing.
thread_local CombiningSlot* t_slot __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local CombiningLock* t_slotLock __attribute__((tls_model("initial-exec"))) = nullptr;
pthread_key_t g_slotKey;
pthread_once_t g_slotKeyOnce = PTHREAD_ONCE_INIT;

void give_back(void* slotAddress) noexcept
{
    CombiningLock* lock = t_slotLock;
    if (lock == nullptr)
        return;
    const uint32_t index = slot_index(lock, static_cast<CombiningSlot*>(slotAddress));
    __atomic_fetch_and(&lock->claimed, ~(uint64_t(1) << index), __ATOMIC_RELEASE);
}

void create_slot_key() noexcept { (void)pthread_key_create(&g_slotKey, give_back); }

// Serves the waiting requests, a round over all slots at a time, until a round finds none or a thread waits for
// the lock itself. Once `served` reaches the share, the lock goes to the next waiter that spins instead: true,
// and the caller no longer holds it. The caller holds the lock.
bool serve_waiting(CombiningLock* lock, uint32_t& served) noexcept
{
    for (uint32_t idleRounds = 0;;) {
        const uint64_t claimed = __atomic_load_n(&lock->claimed, __ATOMIC_ACQUIRE);
        for (uint64_t rest = claimed; rest != 0; rest &= rest - 1) {
            const char* slot = reinterpret_cast<const char*>(&lock->slots[__builtin_ctzll(rest)]);
            __builtin_prefetch(slot);
            __builtin_prefetch(slot + 64);
            __builtin_prefetch(slot + offsetof(CombiningSlot, state));
        }
        uint32_t found = 0;
        for (uint64_t rest = claimed; rest != 0; rest &= rest - 1) {
            CombiningSlot* slot = &lock->slots[__builtin_ctzll(rest)];
            if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != xhost::kSlotWaiting)
                continue;
            if (served >= kServeShare &&
                (__atomic_load_n(&lock->asleep, __ATOMIC_RELAXED) & (rest & -rest)) == 0) {
                __atomic_store_n(&slot->state, xhost::kSlotOwner, __ATOMIC_RELEASE);
                return true;
            }
            slot->serve(slot);
            // A plain store: the holder does not wait for the spinning owner's line, and the misses overlap.
            __atomic_store_n(&slot->state, xhost::kSlotServed, __ATOMIC_RELEASE);
            ++served;
            ++found;
        }
        if (__atomic_load_n(&lock->lockWaiters, __ATOMIC_RELAXED) != 0)
            return false;
        // The threads just served come back with their next records a few hundred nanoseconds later: the holder
        // waits that long for them while it has served some and not yet its share, rather than give its lines up.
        if (found == 0 && (served == 0 || ++idleRounds > kIdleRounds))
            return false;
        if (found == 0) {
            for (uint32_t i = 0; i < 16; ++i)
                _mm_pause();
        }
    }
}

// Whether any request waits, seen after the lock word was freed.
bool any_waiting(const CombiningLock* lock) noexcept
{
    for (uint64_t rest = __atomic_load_n(&lock->claimed, __ATOMIC_SEQ_CST); rest != 0; rest &= rest - 1) {
        if (__atomic_load_n(&lock->slots[__builtin_ctzll(rest)].state, __ATOMIC_SEQ_CST) == xhost::kSlotWaiting)
            return true;
    }
    return false;
}

// A sleeper counts itself, then reads the wake count and then its slot; the holder stores the slots' states, then
// fences and reads the sleepers. So either the sleeper sees its request served, or the holder sees the sleeper
// and moves the wake count on, waking every sleeper to look at its slot again.
void wake_sleepers(CombiningLock* lock) noexcept
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&lock->sleepers, __ATOMIC_SEQ_CST) != 0) {
        __atomic_add_fetch(&lock->wakes, 1u, __ATOMIC_SEQ_CST);
        futex_wake(&lock->wakes, INT32_MAX);
    }
}

bool take_free(CombiningLock* lock) noexcept
{
    uint32_t expected = xhost::kLockFree;
    return __atomic_load_n(&lock->word, __ATOMIC_RELAXED) == xhost::kLockFree &&
           __atomic_compare_exchange_n(&lock->word, &expected, xhost::kLockHeld, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Sleeps until the slot is served or handed the lock; the caller marked its slot asleep before.
uint32_t sleep_on_slot(CombiningLock* lock, CombiningSlot* slot) noexcept
{
    __atomic_add_fetch(&lock->sleepers, 1u, __ATOMIC_SEQ_CST);
    uint32_t state;
    for (;;) {
        const uint32_t wakes = __atomic_load_n(&lock->wakes, __ATOMIC_SEQ_CST);
        state = __atomic_load_n(&slot->state, __ATOMIC_SEQ_CST);
        if (state != xhost::kSlotWaiting)
            break;
        futex_wait(&lock->wakes, wakes);
    }
    __atomic_sub_fetch(&lock->sleepers, 1u, __ATOMIC_RELAXED);
    return state;
}

} // namespace

extern "C" XSYS_API int32_t xhost_combining_construct(CombiningLock* lock) noexcept
{
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mutexConstruct, &status))
        return status;
    lock->lockWaiters = 0;
    lock->asleep = 0;
    lock->sleepers = 0;
    lock->wakes = 0;
    __atomic_store_n(&lock->word, xhost::kLockFree, __ATOMIC_RELEASE);
    return 0;
}

extern "C" XSYS_API CombiningSlot* xhost_combining_slot(CombiningLock* lock) noexcept
{
    if (t_slotLock == lock)
        return t_slot;
    if (t_slotLock != nullptr || pthread_once(&g_slotKeyOnce, create_slot_key) != 0)
        return nullptr;
    uint64_t claimed = __atomic_load_n(&lock->claimed, __ATOMIC_RELAXED);
    while (claimed != ~uint64_t(0)) {
        const uint32_t index = uint32_t(__builtin_ctzll(~claimed));
        if (__atomic_compare_exchange_n(&lock->claimed, &claimed, claimed | (uint64_t(1) << index), false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            t_slotLock = lock;
            t_slot = &lock->slots[index];
            (void)pthread_setspecific(g_slotKey, t_slot);
            return t_slot;
        }
    }
    return nullptr;
}

extern "C" XSYS_API int32_t xhost_combining_submit(CombiningLock* lock, CombiningSlot* slot) noexcept
{
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mutexWait, &status))
        return status;
    const uint64_t bit = uint64_t(1) << slot_index(lock, slot);
    __atomic_store_n(&slot->state, xhost::kSlotWaiting, __ATOMIC_SEQ_CST);
    // Whoever takes the lock serves the waiting requests, this one among them.
    if (take_free(lock))
        xhost_combining_release(lock, xhost::kLockFree);
    for (uint64_t start = __rdtsc();;) {
        uint32_t state = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
        if (state == xhost::kSlotWaiting) {
            if (__rdtsc() - start < kSpinTicks) {
                _mm_pause();
                continue;
            }
            __atomic_fetch_or(&lock->asleep, bit, __ATOMIC_SEQ_CST);
            state = sleep_on_slot(lock, slot);
            __atomic_fetch_and(&lock->asleep, ~bit, __ATOMIC_RELAXED);
            start = __rdtsc();
        }
        if (state == xhost::kSlotServed)
            return 0;
        if (state == xhost::kSlotOwner) {
            __atomic_store_n(&slot->state, xhost::kSlotWaiting, __ATOMIC_RELAXED);
            xhost_combining_release(lock, xhost::kLockFree);
        }
    }
}

extern "C" XSYS_API int32_t xhost_combining_hold(CombiningLock* lock) noexcept
{
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mutexWait, &status))
        return status;
    __atomic_add_fetch(&lock->lockWaiters, 1u, __ATOMIC_RELAXED);
    for (const uint64_t start = __rdtsc(); __rdtsc() - start < kSpinTicks;) {
        if (take_free(lock)) {
            __atomic_sub_fetch(&lock->lockWaiters, 1u, __ATOMIC_RELAXED);
            return 1;
        }
        _mm_pause();
    }
    // The word says a sleeper may be waiting, so its release wakes one.
    while (__atomic_exchange_n(&lock->word, xhost::kLockHeldSleepers, __ATOMIC_ACQUIRE) != xhost::kLockFree)
        futex_wait(&lock->word, xhost::kLockHeldSleepers);
    __atomic_sub_fetch(&lock->lockWaiters, 1u, __ATOMIC_RELAXED);
    return 1;
}

extern "C" XSYS_API void xhost_combining_release(CombiningLock* lock, uint32_t freedFrom) noexcept
{
    uint32_t served = 0;
    for (;;) {
        if (freedFrom == xhost::kLockFree) {
            if (serve_waiting(lock, served)) {
                wake_sleepers(lock);
                return;
            }
            freedFrom = __atomic_exchange_n(&lock->word, xhost::kLockFree, __ATOMIC_SEQ_CST);
        }
        if (freedFrom == xhost::kLockHeldSleepers)
            futex_wake(&lock->word, 1);
        // A request left after the last round would wait for the next record of some other thread: the lock is
        // taken back for it, unless a thread that waits for the lock itself will take it and serve on its release.
        if (__atomic_load_n(&lock->lockWaiters, __ATOMIC_SEQ_CST) != 0 || !any_waiting(lock) || !take_free(lock))
            break;
        freedFrom = xhost::kLockFree;
    }
    if (served != 0)
        wake_sleepers(lock);
}

extern "C" XSYS_API void xhost_combining_resetAfterFork(CombiningLock* lock) noexcept
{
    lock->claimed = t_slotLock == lock ? uint64_t(1) << slot_index(lock, t_slot) : 0;
    for (CombiningSlot& slot : lock->slots)
        slot.state = xhost::kSlotIdle;
    lock->lockWaiters = 0;
    lock->asleep = 0;
    lock->sleepers = 0;
    __atomic_store_n(&lock->word, xhost::kLockFree, __ATOMIC_RELEASE);
}
