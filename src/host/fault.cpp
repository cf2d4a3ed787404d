// Fault injection table: per service, how many calls still pass before failing, how many fail, and with what.
// The table sits behind a small lock that only armed services reach; the armed bit mask lets every other call
// skip the lock entirely.
#include "host/fault.h"

#include <mutex>
#include <string.h>

#include "xsys.h"

extern "C" {

XSYS_API uint32_t xhost_faultArmed = 0;

} // extern "C"

namespace xhost {

namespace {

struct Fault {
    int32_t skip;
    int32_t count;
    int32_t status;
};

constexpr const char* kServiceNames[] = {
#define XHOST_SERVICE_NAME(id, name) name,
    XHOST_SERVICES(XHOST_SERVICE_NAME)
#undef XHOST_SERVICE_NAME
};

std::mutex g_faultLock;
Fault g_faults[static_cast<size_t>(Service::count)];

void publish_armed() noexcept
{
    uint32_t armed = 0;
    for (size_t i = 0; i < static_cast<size_t>(Service::count); ++i)
        if (g_faults[i].count > 0)
            armed |= 1u << i;
    __atomic_store_n(&xhost_faultArmed, armed, __ATOMIC_RELAXED);
}

} // namespace

bool fault_hit_slow(Service service, int32_t* status) noexcept
{
    const size_t index = static_cast<size_t>(service);
    std::lock_guard<std::mutex> guard(g_faultLock);
    Fault& fault = g_faults[index];
    if (fault.count <= 0)
        return false;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    --fault.count;
    *status = fault.status;
    if (fault.count == 0)
        publish_armed();
    return true;
}

} // namespace xhost

using xhost::g_faultLock;
using xhost::g_faults;

extern "C" XSYS_API int32_t xsys_fault_inject(const char* service, int32_t skip, int32_t count,
                                              int32_t status) noexcept
{
    if (service == nullptr || skip < 0 || count < 0 || status >= 0)
        return XSYS_E_INVALID;
    for (size_t i = 0; i < static_cast<size_t>(xhost::Service::count); ++i) {
        if (strcmp(service, xhost::kServiceNames[i]) != 0)
            continue;
        std::lock_guard<std::mutex> guard(g_faultLock);
        g_faults[i] = {skip, count, status};
        xhost::publish_armed();
        return 0;
    }
    return XSYS_E_INVALID;
}

extern "C" XSYS_API void xsys_fault_clear(void) noexcept
{
    std::lock_guard<std::mutex> guard(g_faultLock);
    for (auto& fault : g_faults)
        fault = {};
    xhost::publish_armed();
}
