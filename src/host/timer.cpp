// The timer object: it reports the rate of the tick counter, so rates taken from either always agree.
#include "host/fast_os.h"
#include "host/fault.h"
#include "xsys.h"

extern "C" XSYS_API int32_t xsys_timer_init(xsys_timer* timer, int32_t kind) noexcept
{
    if (timer == nullptr || kind != 0)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::timerInit, &status))
        return status;
    timer->ticksPerSecond = xhost_counter_nominalRate();
    timer->initialized = 1;
    return 0;
}

extern "C" XSYS_API int32_t xsys_timer_getTimerTicksPerSecond(xsys_timer* timer, uint64_t* rate) noexcept
{
    if (timer == nullptr || rate == nullptr || timer->initialized == 0)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::timerGetTicks, &status))
        return status;
    *rate = timer->ticksPerSecond;
    return 0;
}
