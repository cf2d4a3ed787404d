// The real-time clock. CLOCK_REALTIME is read through the kernel's mapped page, not a system call, so the record
// path may read it where it writes a time-of-day anchor. The offset lets a test set the clock without the
// privilege to set the system's.
#include <time.h>

#include "xsys.h"

namespace {

int64_t g_realtimeOffset = 0;

} // namespace

extern "C" XSYS_API int64_t xsys_realtime_read(void) noexcept
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_nsec) +
           __atomic_load_n(&g_realtimeOffset, __ATOMIC_RELAXED);
}

extern "C" XSYS_API void xsys_realtime_setOffset(int64_t ns) noexcept
{
    __atomic_store_n(&g_realtimeOffset, ns, __ATOMIC_RELAXED);
}
