// Recursive locks: a pthread recursive mutex kept in the caller's 64-byte lock object.
// The kernel-backed mutex already counts levels and refuses an unlock by a thread that does not own it; a marker
// word beside it tells a constructed lock from zero bytes.
#include <errno.h>
#include <pthread.h>
#include <new>

#include "host/fault.h"
#include "xsys.h"

namespace {

constexpr uint32_t kConstructed = 0x4d555458; // "MUTX"

struct Lock {
    pthread_mutex_t mutex;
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

} // namespace

extern "C" XSYS_API int32_t xsys_mutex_construct(xsys_mutex* mutex, int32_t kind, int32_t flags) noexcept
{
    if (mutex == nullptr || kind != 0 || flags != 0)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mutexConstruct, &status))
        return status;
    Lock* lock = new (mutex->opaque.bytes) Lock;
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return XSYS_E_FAILED;
    int rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(&lock->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0)
        return rc == ENOMEM ? XSYS_E_NOMEMORY : XSYS_E_FAILED;
    lock->marker = kConstructed;
    return 0;
}

extern "C" XSYS_API int32_t xsys_mutex_destruct(xsys_mutex* mutex) noexcept
{
    Lock* lock = lock_of(mutex);
    if (lock == nullptr)
        return XSYS_E_INVALID;
    // A held lock is left intact: destroying it would strand its owner.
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
    if (pthread_mutex_lock(&lock->mutex) != 0)
        return XSYS_E_FAILED;
    if (held != nullptr)
        *held = 1;
    return 0;
}

extern "C" XSYS_API int32_t xsys_mutex_unlock(xsys_mutex* mutex) noexcept
{
    Lock* lock = lock_of(mutex);
    if (lock == nullptr)
        return XSYS_E_INVALID;
    return pthread_mutex_unlock(&lock->mutex) == 0 ? 0 : XSYS_E_INVALID;
}
