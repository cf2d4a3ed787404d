// The library's own calls, each in the form a client uses it. Record calls run on 1, 4 and 8 threads into one
// shared buffer that nobody drains, so the writer keeps rotating over the four parts as it would in a service
// that saves rarely; times are wall time over all records of all threads.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "xdiag.hpp"
#include "xstd.h"

namespace {

using bench::ThreadTimes;

void threads(benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(4)->Threads(8)->UseRealTime(); }

void BM_xdiag_RecordWithText(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    ThreadTimes times;
    for (auto _ : state) {
        xdiag_traceRecordWithText(channel, XDIAG_RECORD_MESSAGE, bench::kShortText);
    }
    times.report(state);
}
// 32 threads on fewer cores: the waiters that find the holder off its core must give theirs back.
BENCHMARK(BM_xdiag_RecordWithText)->Apply(threads)->Threads(32);

void BM_xdiag_OperationID(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    const uint64_t object = 0x1234;
    uint32_t id = 0;
    ThreadTimes times;
    for (auto _ : state) {
        xdiag_traceOperationID(channel, 7, &object, ++id);
    }
    times.report(state);
}
BENCHMARK(BM_xdiag_OperationID)->Apply(threads);

void BM_xdiag_Variable(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    int32_t value = 0;
    ThreadTimes times;
    for (auto _ : state) {
        ++value;
        xdiag_traceVariable(channel, "exposure", 0x04, sizeof value, &value);
    }
    times.report(state);
}
BENCHMARK(BM_xdiag_Variable)->Apply(threads);

void BM_xdiag_MessageArgs(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    int32_t first = 0;
    const uint16_t second = 640;
    const xdiag_trace_field fields[2] = {{sizeof first, 0x04, &first}, {sizeof second, 0x02, &second}};
    ThreadTimes times;
    for (auto _ : state) {
        ++first;
        xdiag_traceMessageArgs(channel, "grab", 2, fields);
    }
    times.report(state);
}
BENCHMARK(BM_xdiag_MessageArgs)->Apply(threads);

void BM_xdiag_VPrintf(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    int value = 0;
    ThreadTimes times;
    for (auto _ : state) {
        xdiag_tracePrintf(channel, "frame %d ready", ++value);
    }
    times.report(state);
}
BENCHMARK(BM_xdiag_VPrintf)->Apply(threads);

// One message of two integers and a short text, three ways: through the C++ interface (the arguments recorded in
// binary, formatted by the reader), formatted by the library's printf-style call, and (peers_bench.cpp) by spdlog.
template <typename Emit>
void message_bench(benchmark::State& state, Emit emit)
{
    xdiag_trace_channel* channel = bench::channel();
    int value = 0;
    ThreadTimes times;
    for (auto _ : state) {
        emit(channel, ++value);
    }
    times.report(state);
}

void BM_xdiag_Message(benchmark::State& state)
{
    message_bench(state, [](const xdiag_trace_channel* channel, int value) {
        XDIAG_MESSAGE(channel, "frame {} of {} from {}", value, 640, "cam0");
    });
}
BENCHMARK(BM_xdiag_Message)->Apply(threads);

void BM_xdiag_PrintfMessage(benchmark::State& state)
{
    message_bench(state, [](const xdiag_trace_channel* channel, int value) {
        xdiag_tracePrintf(channel, "frame %d of %d from %s", value, 640, "cam0");
    });
}
BENCHMARK(BM_xdiag_PrintfMessage)->Apply(threads);

// The same message on a channel that is off: the arguments are not evaluated.
void BM_xdiag_MessageDisabled(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::disabled_channel();
    int value = 0;
    for (auto _ : state) {
        XDIAG_MESSAGE(channel, "frame {} of {} from {}", ++value, 640, "cam0");
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_xdiag_MessageDisabled)->Apply(threads);

// A scoped span: its open and its close record.
void BM_xdiag_Span(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    ThreadTimes times;
    for (auto _ : state) {
        XDIAG_SPAN(channel, "acquire");
    }
    times.report(state);
}
BENCHMARK(BM_xdiag_Span)->Apply(threads);

// Samples into an open batch take no lock; every 4088th one writes the full batch, which the figure includes.
void BM_xdiag_TimelineEvent(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    std::vector<uint8_t> storage(sizeof(xdiag_trace_timeline) +
                                 XDIAG_TIMELINE_MAX_CAPACITY * sizeof(xdiag_trace_timelineSample));
    auto* timeline = reinterpret_cast<xdiag_trace_timeline*>(storage.data());
    timeline->capacity = XDIAG_TIMELINE_MAX_CAPACITY;
    xdiag_traceTimelineStart(channel, timeline, "exposure");
    int32_t value = 0;
    ThreadTimes times;
    for (auto _ : state) {
        uint64_t now;
        xdiag_trace_getTime64(&now);
        xdiag_traceTimelineEvent(channel, timeline, ++value, &now);
    }
    times.report(state);
}
BENCHMARK(BM_xdiag_TimelineEvent)->Apply(threads);

// A batch of 64 samples written as one record.
void BM_xdiag_TimelineBatch(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    std::vector<uint8_t> storage(sizeof(xdiag_trace_timeline) + 64 * sizeof(xdiag_trace_timelineSample));
    auto* timeline = reinterpret_cast<xdiag_trace_timeline*>(storage.data());
    timeline->capacity = 64;
    xdiag_traceTimelineStart(channel, timeline, "exposure");
    ThreadTimes times;
    for (auto _ : state) {
        timeline->count = 64;
        xdiag_traceTimelineData(channel, timeline);
    }
    times.report(state);
}
BENCHMARK(BM_xdiag_TimelineBatch)->Apply(threads);

// What emitting code pays for a record on a channel that is off: one load of the switch word and a branch.
void BM_xdiag_DisabledChannel(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::disabled_channel();
    for (auto _ : state) {
        if (__builtin_expect(__atomic_load_n(&channel->enabled, __ATOMIC_RELAXED) != 0, 0)) {
            xdiag_traceRecordWithText(channel, XDIAG_RECORD_MESSAGE, bench::kShortText);
        }
    }
}
BENCHMARK(BM_xdiag_DisabledChannel)->Apply(threads);

// One record, then the drain call that hands out the part holding it.
void BM_xdiag_RecordAndDrain(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    uint32_t size = 0;
    uint8_t* data = nullptr;
    for (auto _ : state) {
        xdiag_traceRecordWithText(channel, XDIAG_RECORD_MESSAGE, bench::kShortText);
        xdiag_trace_getBuffer(&size, &data);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_xdiag_RecordAndDrain);

// Fills all four parts with short text records (untimed), then saves them to /dev/null.
void BM_xdiag_SaveLog(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    xstd_stream* sink = nullptr;
    if (xstd_fileStream_open(&sink, "/dev/null", "wb") < 0) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t size = 0;
        uint8_t* data = nullptr;
        do {
            xdiag_trace_getBuffer(&size, &data);
        } while (size != 0);
        // The writer has just been moved to a fresh part; this fills it and the three behind it.
        const uint64_t records = (bench::kBufferSize / 36) - 4 * 16;
        for (uint64_t i = 0; i < records; ++i) {
            xdiag_traceRecordWithText(channel, XDIAG_RECORD_MESSAGE, bench::kShortText);
        }
        state.ResumeTiming();
        xdiag_trace_saveLog(sink);
        bytes += bench::kBufferSize;
    }
    state.SetBytesProcessed(int64_t(bytes));
    xstd_stream_close(sink);
}
BENCHMARK(BM_xdiag_SaveLog)->Unit(benchmark::kMicrosecond);

void BM_xdiag_SystemInfoBuild(benchmark::State& state)
{
    bench::channel();
    for (auto _ : state) {
        xdiag_trace_saveSystemInfo();
    }
}
BENCHMARK(BM_xdiag_SystemInfoBuild)->Unit(benchmark::kMicrosecond);

// Twenty lines of the kinds a site file holds: switches by name and prefix, comments and one message.
void BM_xdiag_InitFile20Lines(benchmark::State& state)
{
    bench::channel();
    std::string file;
    for (int i = 0; i < 6; ++i) {
        file += "#E acq/*\n#D acq/*\n";
    }
    file += "# site settings\n#E os/critical\n#S bench/on\n#M init file applied\n";
    xstd_stream* input = nullptr;
    for (auto _ : state) {
        xstd_memoryStream_newFromBytes(&input, file.data(), file.size());
        xdiag_trace_processTraceInitFile(input);
        xstd_stream_close(input);
    }
}
BENCHMARK(BM_xdiag_InitFile20Lines)->Unit(benchmark::kMicrosecond);

} // namespace
