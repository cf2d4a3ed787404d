// Console-output capture: a hook in the runtime's formatted console output that records every output as a
// message on "os/message" while that channel is on. The hook is installed once and never removed, so it keeps
// no state of its own.
#include "xdiag.h"

namespace {

int32_t record_console_output(void*, const char* format, va_list arguments) noexcept
{
    xdiag_traceVPrintf_impl(&xdiag_trOsMessage, format, arguments);
    return 1;
}

} // namespace

extern "C" {

int32_t xdiag_trace_printf_hook(void) noexcept
{
    xsys_printfAHooks table;
    const int32_t status = xsys_printfAHooks_init(&table);
    if (status < 0) {
        return status;
    }
    // The first and third entries stay the host's own.
    table.entries[1].hook = record_console_output;
    table.entries[1].context = nullptr;
    return xsys_printfASetHooks(&table);
}

} // extern "C"
