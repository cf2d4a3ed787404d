// Formatted console output and the hooks that see it. The installed table is copied out under a lock and the
// hooks are called without it, so a hook may print, install hooks or block without stalling other printers.
#include <mutex>
#include <stdarg.h>
#include <stdio.h>

#include "host/fault.h"
#include "xsys.h"

namespace {

std::mutex g_hooksLock;
xsys_printfAHooks g_hooks = {};

xsys_printfAHooks installed_hooks() noexcept
{
    std::lock_guard<std::mutex> guard(g_hooksLock);
    return g_hooks;
}

} // namespace

extern "C" XSYS_API int32_t xsys_printfAHooks_init(xsys_printfAHooks* table) noexcept
{
    if (table == nullptr)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::printfAHooksInit, &status))
        return status;
    *table = installed_hooks();
    return 0;
}

extern "C" XSYS_API int32_t xsys_printfASetHooks(const xsys_printfAHooks* table) noexcept
{
    if (table == nullptr)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::printfASetHooks, &status))
        return status;
    std::lock_guard<std::mutex> guard(g_hooksLock);
    g_hooks = *table;
    return 0;
}

extern "C" XSYS_API int32_t xsys_printfA(const char* format, ...) noexcept
{
    if (format == nullptr)
        return XSYS_E_INVALID;
    va_list arguments;
    va_start(arguments, format);
    va_list printed;
    va_copy(printed, arguments);
    const int written = vprintf(format, printed);
    va_end(printed);
    const xsys_printfAHooks hooks = installed_hooks();
    for (const xsys_printfAHookEntry& entry : hooks.entries) {
        if (entry.hook == nullptr)
            continue;
        va_list handed;
        va_copy(handed, arguments);
        entry.hook(entry.context, format, handed);
        va_end(handed);
    }
    va_end(arguments);
    return written < 0 ? XSYS_E_IO : written;
}
