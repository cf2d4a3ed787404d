// Fault injection: tests make chosen host services fail on purpose.
// Every service asks fault_hit first; while nothing is armed that is one relaxed load and a branch the compiler
// lays out as taken, so the services pay nothing measurable for the feature.
#pragma once

#include <stdint.h>

#include "host/lock_word.h"

namespace xhost {

// Every service that can be made to fail, with the name tests arm it by.
#define XHOST_SERVICES(X)                                                                                           \
    X(memoryAlloc, "memory_alloc")                                                                                  \
    X(mutexConstruct, "mutex_construct")                                                                            \
    X(mutexWait, "mutex_wait")                                                                                      \
    X(timerInit, "timer_init")                                                                                      \
    X(timerGetTicks, "timer_getTicks")                                                                              \
    X(vector, "vector")                                                                                             \
    X(streamWrite, "stream_write")                                                                                  \
    X(streamFlush, "stream_flush")                                                                                  \
    X(streamRead, "stream_read")                                                                                    \
    X(bufferedStreamNew, "bufferedStream_new")                                                                      \
    X(bufferedStreamSetWindow, "bufferedStream_setWindow")                                                          \
    X(printfAHooksInit, "printfAHooks_init")                                                                        \
    X(printfASetHooks, "printfASetHooks")                                                                          \
    X(mappedFileCreate, "mappedFile_create")                                                                        \
    X(mappedFileWrite, "mappedFile_write")

enum class Service : uint32_t {
#define XHOST_SERVICE_ENUM(id, name) id,
    XHOST_SERVICES(XHOST_SERVICE_ENUM)
#undef XHOST_SERVICE_ENUM
        count
};
static_assert(static_cast<uint32_t>(Service::count) <= 32, "one armed bit per service");

bool fault_hit_slow(Service service, int32_t* status) noexcept;

// True when this call of `service` must fail; *status then holds the injected status. The armed bits, one per
// service with calls still to fail, are xhost_faultArmed, declared with the lock's fast path that reads them too;
// they are written under the fault lock and read here without it.
inline bool fault_hit(Service service, int32_t* status) noexcept
{
    if (__builtin_expect(__atomic_load_n(&xhost_faultArmed, __ATOMIC_RELAXED) == 0, 1))
        return false;
    return fault_hit_slow(service, status);
}

} // namespace xhost
