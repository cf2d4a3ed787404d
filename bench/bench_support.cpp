// Bring-up of the library for the benchmarks and the per-thread processor-time counter.
#include "bench_support.h"

#include <sys/resource.h>

#include <mutex>

namespace bench {

namespace {

// Holds the suite's two channels and starts the library behind a call_once gate, which restart()
// also passes before it shuts down and calls bring_up itself. ThreadTimes reads the thread's usage
// at construction and again in report().
xdiag_trace_channel g_on{0, 0, 2, 0, 1, "bench/on", "benchmark records"};
xdiag_trace_channel g_off{0, 0, 2, 0, 0, "bench/off", "benchmark channel that stays off"};

void bring_up() noexcept
{
    xdiag_trace_init(kBufferSize, nullptr);
    xdiag_trace_ready();
    xdiag_trace_channel* const channels[] = {&g_on, &g_off};
    xdiag_trace_registerChannels(2, channels);
    xdiag_trace_enableChannelsByName("bench/on", 1);
}

uint64_t micros(const timeval& t) noexcept { return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_usec); }

} // namespace

xdiag_trace_channel* channel() noexcept
{
    static std::once_flag once;
    std::call_once(once, bring_up);
    return &g_on;
}

void restart() noexcept
{
    // Uses up the once flag first, so a later channel() cannot run bring_up a second time.
    channel();
    xdiag_trace_shutdown();
    bring_up();
}

xdiag_trace_channel* disabled_channel() noexcept
{
    channel();
    return &g_off;
}

ThreadTimes::ThreadTimes() noexcept
{
    rusage usage{};
    // RUSAGE_THREAD counts the calling thread alone, so report() must run on the thread that
    // constructed the object.
    getrusage(RUSAGE_THREAD, &usage);
    user_ = micros(usage.ru_utime);
    system_ = micros(usage.ru_stime);
}

void ThreadTimes::report(benchmark::State& state) const noexcept
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const double user = double(micros(usage.ru_utime) - user_);
    const double system = double(micros(usage.ru_stime) - system_);
    const double total = user + system;
    // An interval of zero gives 0 instead of a division by zero; 300 us user and 100 us system
    // give 25.
    state.counters["sys%"] =
        benchmark::Counter(total > 0 ? 100.0 * system / total : 0.0, benchmark::Counter::kAvgThreads);
}

} // namespace bench
