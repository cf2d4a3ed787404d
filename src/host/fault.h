// Fault injection: tests make chosen host services fail on purpose.
// Every service asks fault_hit first; while nothing is armed that is one relaxed load and a branch the compiler
// lays out as taken, so the services pay nothing measurable for the feature.
#pragma once

#include <stdint.h>

namespace xhost {

enum class Service : uint32_t {
    memoryAlloc,
    mutexConstruct,
    mutexWait,
    timerInit,
    timerGetTicks,
    vector,
    streamWrite,
    streamRead,
    bufferedStreamNew,
    bufferedStreamSetWindow,
    printfAHooksInit,
    printfASetHooks,
    count
};

// One bit per service with calls still to fail; written under the fault lock, read here without it.
extern uint32_t g_faultArmed;

bool fault_hit_slow(Service service, int32_t* status) noexcept;

// True when this call of `service` must fail; *status then holds the injected status.
inline bool fault_hit(Service service, int32_t* status) noexcept
{
    if (__builtin_expect(__atomic_load_n(&g_faultArmed, __ATOMIC_RELAXED) == 0, 1))
        return false;
    return fault_hit_slow(service, status);
}

} // namespace xhost
