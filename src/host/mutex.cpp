// Recursive locks kept in the caller's 64-byte lock object: a plain pthread mutex plus the owner's thread id and
// the number of levels it holds. The owner check happens before the mutex is touched, so an unlock by another
// thread, or the destruction of a held lock, is refused without reaching the mutex at all.
#include <errno.h>
#include <new>
#include <pthread.h>

#include "host/fault.h"
#include "xsys.h"

namespace {

constexpr uint32_t kConstructed = 0x4d555458; // "MUTX"

struct Lock {
    pthread_mutex_t mutex;
    uint32_t owner; // thread id of the owner, 0 when free; other threads read it without the mutex
    uint32_t depth; // levels the owner holds; touched by the owner only
    uint32_t marker;
};
static_assert(sizeof(Lock) <= sizeof(xsys_mutex::opaque), "the lock fits the caller's object");
static_assert(alignof(Lock) <= alignof(xsys_mutex), "the caller's object is aligned for the lock");

Lock* lock_of(xsys_mutex* mutex) noexcept
{
    if (mutex == nullptr)
        return nullptr;
    Lock* lock = reinterpret_cast<Lock*>(mutex->opaque.bytes);
    return lock->marker == kConstructed ? lock : nullptr;
}

// Only the calling thread ever stores its own id in `owner`, so reading its own id there is proof of ownership.
bool owned_here(const Lock* lock, uint32_t self) noexcept
{
    return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self;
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
    const int rc = pthread_mutex_init(&lock->mutex, nullptr);
    if (rc != 0)
        return rc == ENOMEM ? XSYS_E_NOMEMORY : XSYS_E_FAILED;
    lock->owner = 0;
    lock->depth = 0;
    lock->marker = kConstructed;
    return 0;
}

extern "C" XSYS_API int32_t xsys_mutex_destruct(xsys_mutex* mutex) noexcept
{
    Lock* lock = lock_of(mutex);
    if (lock == nullptr || __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != 0)
        return XSYS_E_INVALID;
    if (pthread_mutex_destroy(&lock->mutex) != 0)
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
    const uint32_t self = xsys_thread_currentId();
    if (owned_here(lock, self)) {
        if (lock->depth == UINT32_MAX)
            return XSYS_E_FAILED;
        ++lock->depth;
    } else {
        if (pthread_mutex_lock(&lock->mutex) != 0)
            return XSYS_E_FAILED;
        __atomic_store_n(&lock->owner, self, __ATOMIC_RELAXED);
        lock->depth = 1;
    }
    if (held != nullptr)
        *held = 1;
    return 0;
}

extern "C" XSYS_API int32_t xsys_mutex_unlock(xsys_mutex* mutex) noexcept
{
    Lock* lock = lock_of(mutex);
    if (lock == nullptr || !owned_here(lock, xsys_thread_currentId()))
        return XSYS_E_INVALID;
    if (--lock->depth > 0)
        return 0;
    __atomic_store_n(&lock->owner, 0, __ATOMIC_RELAXED);
    return pthread_mutex_unlock(&lock->mutex) == 0 ? 0 : XSYS_E_FAILED;
}
