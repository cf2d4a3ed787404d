// Host identity and signals: fixed-width texts in the trace-system record that only the document shows. They
// may be set before the first initialisation (without a lock), and neither initialisation nor shutdown resets
// them. Every change marks the cached document stale.
#include <cstring>

#include "core/locks.h"
#include "xdiag.h"

namespace {

// The field ends up holding at most its width less one characters of `text` (null: none), zero-filled behind.
template <size_t Width>
void store_text(char (&field)[Width], const char* text) noexcept
{
    std::memset(field, 0, Width);
    if (text != nullptr) {
        std::memcpy(field, text, strnlen(text, Width - 1));
    }
}

template <size_t Width>
void copy_out(char* area, const char (&field)[Width]) noexcept
{
    if (area == nullptr) {
        return;
    }
    std::memset(area, 0, Width);
    std::memcpy(area, field, strnlen(field, Width - 1));
}

} // namespace

extern "C" {

int32_t xdiag_trace_setHostName(const char* hostName, const char* hostVersion) noexcept
{
    using namespace xdiag;
    ConfigGuard guard;
    if (guard.failed()) {
        return guard.status();
    }
    xdiag_trace_system& system = trace_system();
    store_text(system.hostName, hostName);
    store_text(system.hostVersion, hostVersion);
    system.systemInfoValid = 0;
    return guard.status();
}

int32_t xdiag_trace_getHostName(char* hostName, char* hostVersion) noexcept
{
    using namespace xdiag;
    ConfigGuard guard;
    if (guard.failed()) {
        return guard.status();
    }
    const xdiag_trace_system& system = trace_system();
    copy_out(hostName, system.hostName);
    copy_out(hostVersion, system.hostVersion);
    return guard.status();
}

// A text that does not fit is refused, and the signals set before it are gone all the same.
int32_t xdiag_trace_setSignals(const char* signals) noexcept
{
    using namespace xdiag;
    ConfigGuard guard;
    if (guard.failed()) {
        return guard.status();
    }
    xdiag_trace_system& system = trace_system();
    system.systemInfoValid = 0;
    const int32_t status = xsys_memory_fill(0, sizeof system.signals, system.signals);
    if (status < 0) {
        return status;
    }
    if (signals == nullptr || signals[0] == '\0') {
        return guard.status();
    }
    const size_t length = strnlen(signals, sizeof system.signals);
    if (length >= sizeof system.signals) {
        return XDIAG_E_SIGNALS_TOO_LONG;
    }
    std::memcpy(system.signals, signals, length + 1);
    return guard.status();
}

} // extern "C"
