// The tick counter and sleeping. The counter follows the source chosen once per process (counter_source.cpp),
// the same one the record path reads inline; sleeping is on CLOCK_MONOTONIC, so it never shortens when the wall
// clock is set.
#include <errno.h>
#include <math.h>
#include <time.h>

#include "host/fast_os.h"
#include "xsys.h"

extern "C" XSYS_API uint64_t xsys_counter_read(void) noexcept
{
    return xhost::counter_read();
}

// Negative, NaN and infinite durations are refused; anything else is slept out in full, through interruptions.
extern "C" XSYS_API int32_t xsys_sleep(double seconds) noexcept
{
    if (!(seconds >= 0) || isinf(seconds))
        return XSYS_E_INVALID;
    // Slept a day at a time, so no duration overflows the seconds field.
    constexpr double kDay = 86400.0;
    while (seconds > 0) {
        const double step = seconds < kDay ? seconds : kDay;
        seconds -= step;
        struct timespec wanted;
        wanted.tv_sec = static_cast<time_t>(step);
        wanted.tv_nsec = static_cast<long>((step - static_cast<double>(wanted.tv_sec)) * 1e9);
        if (wanted.tv_nsec > 999999999L)
            wanted.tv_nsec = 999999999L;
        struct timespec left;
        while (nanosleep(&wanted, &left) != 0) {
            if (errno != EINTR)
                return XSYS_E_FAILED;
            wanted = left;
        }
    }
    return 0;
}
