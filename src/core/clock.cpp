// Clock and thread identity. The rate is measured once in the life of the process, over one second of sleep at
// raised priority, through the host's one-time initialisation so that concurrent first callers all wait for the
// measured value; until then it reads one million.
#include "core/clock.h"

#include "xdiag.h"
#include "core/atomic_word.h"
#include "host/fast_os.h"

namespace xdiag {

namespace {

uint64_t clock_ticks_per_second = 1000000;
int32_t clock_rate_once = 0;

int32_t calibrate(void*) noexcept
{
    int32_t saved = XSYS_PRIORITY_NORMAL;
    (void)xsys_thread_getCurrentPriority(&saved);
    (void)xsys_thread_setCurrentPriority(XSYS_PRIORITY_RAISED);
    const uint64_t start = xsys_counter_read();
    (void)xsys_sleep(1.0);
    const uint64_t stop = xsys_counter_read();
    // The priority just read goes back to exactly the scheduling the thread had, not to its step of the scale.
    (void)xsys_thread_setCurrentPriority(saved);
    store_relaxed(clock_ticks_per_second, stop - start);
    return 0;
}

} // namespace

uint64_t clock_rate() noexcept
{
    if (load_acquire(clock_rate_once) == 0) {
        (void)xsys_initializeOnce(calibrate, nullptr, &clock_rate_once);
    }
    return load_relaxed(clock_ticks_per_second);
}

uint64_t clock_rate_now() noexcept
{
    return load_acquire(clock_rate_once) != 0 ? load_relaxed(clock_ticks_per_second) : xhost_counter_nominalRate();
}

} // namespace xdiag

extern "C" {

void xdiag_trace_getTime64(uint64_t* time) noexcept { *time = xsys_counter_read(); }

void xdiag_trace_getTicksPerSecond(uint64_t* rate) noexcept { *rate = xdiag::clock_rate(); }

uint32_t xdiag_trace_getCurrentThreadId(void) noexcept { return xsys_thread_currentId(); }

} // extern "C"
