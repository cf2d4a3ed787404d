// The choice of the tick counter, made once per process before the first reading is handed out. The invariant
// time-stamp counter is used only when the processor reports it invariant and the kernel itself keeps time with it
// (so it runs at one rate on every core); it is scaled down by a shift that keeps the calibrated rate below 2^31,
// as the system-information document prints it as a 32-bit number. Otherwise CLOCK_MONOTONIC in nanoseconds.
#include <cpuid.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include "host/fast_os.h"

extern "C" {

XSYS_API uint32_t xhost_counterSource = 0;

} // extern "C"

namespace {

uint64_t g_nominalRate = 1000000000u;

// CPUID leaf 0x80000007, EDX bit 8: the counter runs at a constant rate through every power state.
bool processor_has_invariant_tsc() noexcept
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u)
        return false;
    if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return (edx & (1u << 8)) != 0;
}

// Read with plain system calls rather than stdio, so that the choice, which may happen inside the first record of
// the process, allocates nothing.
bool kernel_keeps_time_with_tsc() noexcept
{
    const int file = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char name[32] = {};
    const ssize_t length = read(file, name, sizeof name - 1);
    close(file);
    return length > 0 && strcmp(name, "tsc\n") == 0;
}

// The counter's rate against CLOCK_MONOTONIC over about a millisecond: enough to pick the shift, which only has
// to keep the rate well below 2^31.
uint64_t measured_tsc_rate() noexcept
{
    const uint64_t startTime = xhost::monotonic_ticks();
    const uint64_t startTicks = __rdtsc();
    uint64_t now;
    do {
        now = xhost::monotonic_ticks();
    } while (now - startTime < 1000000u);
    const uint64_t ticks = __rdtsc() - startTicks;
    return static_cast<uint64_t>(static_cast<double>(ticks) * 1e9 / static_cast<double>(now - startTime));
}

uint32_t choose() noexcept
{
    if (!processor_has_invariant_tsc() || !kernel_keeps_time_with_tsc())
        return xhost::kCounterMonotonic;
    const uint64_t rate = measured_tsc_rate();
    // Three quarters of 2^31 leaves room for the calibration's own error.
    constexpr uint64_t kHighestRate = (uint64_t{1} << 31) / 4 * 3;
    uint32_t shift = 0;
    while ((rate >> shift) > kHighestRate)
        ++shift;
    g_nominalRate = rate >> shift;
    return xhost::kCounterTsc | shift;
}

} // namespace

// Threads that arrive together wait for the first one's choice. The rate is written before the word is published,
// so a reader that sees the word sees the rate.
extern "C" XSYS_API uint32_t xhost_counter_choose(void) noexcept
{
    uint32_t source = __atomic_load_n(&xhost_counterSource, __ATOMIC_ACQUIRE);
    if (source != 0)
        return source;
    static int choosing = 0;
    while (__atomic_exchange_n(&choosing, 1, __ATOMIC_ACQUIRE) != 0)
        _mm_pause();
    source = __atomic_load_n(&xhost_counterSource, __ATOMIC_ACQUIRE);
    if (source == 0) {
        source = choose();
        __atomic_store_n(&xhost_counterSource, source, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&choosing, 0, __ATOMIC_RELEASE);
    return source;
}

extern "C" XSYS_API uint64_t xhost_counter_nominalRate(void) noexcept
{
    xhost_counter_choose();
    return g_nominalRate;
}
