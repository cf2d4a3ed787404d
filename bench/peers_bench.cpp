// The peers a user would pick instead: spdlog's synchronous logger into a null sink and into its ring-buffer sink,
// and an LTTng-UST tracepoint with an int and a short string, disabled and enabled in a snapshot session.
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bench_support.h"
#include "lttng_session.h"

namespace {

using bench::ThreadTimes;

void threads(benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(4)->Threads(8)->UseRealTime(); }

spdlog::logger& null_logger()
{
    static spdlog::logger logger("null", std::make_shared<spdlog::sinks::null_sink_mt>());
    return logger;
}

spdlog::logger& ring_logger()
{
    static spdlog::logger logger("ring", std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096));
    return logger;
}

void BM_spdlog_NullSink(benchmark::State& state)
{
    spdlog::logger& logger = null_logger();
    ThreadTimes times;
    for (auto _ : state) {
        logger.info(bench::kShortText);
    }
    times.report(state);
}
BENCHMARK(BM_spdlog_NullSink)->Apply(threads);

// The message of BM_xdiag_Message: two integers and a short text, formatted on the caller's thread.
void BM_spdlog_NullSinkMessage(benchmark::State& state)
{
    spdlog::logger& logger = null_logger();
    int value = 0;
    ThreadTimes times;
    for (auto _ : state) {
        logger.info("frame {} of {} from {}", ++value, 640, "cam0");
    }
    times.report(state);
}
BENCHMARK(BM_spdlog_NullSinkMessage)->Apply(threads);

void BM_spdlog_RingSink(benchmark::State& state)
{
    spdlog::logger& logger = ring_logger();
    ThreadTimes times;
    for (auto _ : state) {
        logger.info(bench::kShortText);
    }
    times.report(state);
}
BENCHMARK(BM_spdlog_RingSink)->Apply(threads);

void BM_lttng_Disabled(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state) {
        tracepoint(xdiag_bench, idle, ++value, bench::kShortText);
    }
}
BENCHMARK(BM_lttng_Disabled)->Apply(threads);

void BM_lttng_Enabled(benchmark::State& state)
{
    if (!bench::lttng_session_active()) {
        state.SkipWithError("no tracing session has enabled xdiag_bench:active");
        return;
    }
    int value = 0;
    ThreadTimes times;
    for (auto _ : state) {
        tracepoint(xdiag_bench, active, ++value, bench::kShortText);
    }
    times.report(state);
}
BENCHMARK(BM_lttng_Enabled)->Apply(threads);

} // namespace
