// One-time initialisation under one process-wide lock: late arrivals block on the lock until the first caller's
// function has finished. The lock is recursive so a function may itself initialise something else once; asking
// again for a flag whose function is running on the same thread is refused instead of running it twice.
#include <mutex>

#include "xsys.h"

namespace {

std::recursive_mutex& once_lock() noexcept
{
    static std::recursive_mutex lock;
    return lock;
}

// The flags whose functions run on this thread now, innermost first.
struct Running {
    const int32_t* flag;
    const Running* outer;
};
thread_local const Running* t_running = nullptr;

bool running_here(const int32_t* flag) noexcept
{
    for (const Running* entry = t_running; entry != nullptr; entry = entry->outer)
        if (entry->flag == flag)
            return true;
    return false;
}

} // namespace

extern "C" XSYS_API int32_t xsys_initializeOnce(xsys_onceFunction function, void* argument, int32_t* flag) noexcept
{
    if (function == nullptr || flag == nullptr)
        return XSYS_E_INVALID;
    if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(once_lock());
    if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0)
        return 0;
    if (running_here(flag))
        return XSYS_E_INVALID;
    const Running entry{flag, t_running};
    t_running = &entry;
    const int32_t status = function(argument);
    t_running = entry.outer;
    __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
    return status;
}
