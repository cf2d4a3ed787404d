// The record path with the buffer in a recorder file, beside the same call on the heap buffer
// (BM_xdiag_RecordWithText) in the same run: the file's mapping is plain memory to the record path, so the two
// should differ only by noise and by what the page cache costs when the writer first touches a page.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"

namespace {

std::string recorder_path()
{
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory != nullptr ? directory : "/tmp") + "/xdiag-bench-recorder.xrc";
}

void to_recorder(const benchmark::State&)
{
    bench::channel();
    xdiag_trace_openRecorder(recorder_path().c_str(), uint32_t(bench::kBufferSize));
}

void to_heap(const benchmark::State&)
{
    bench::restart();
    std::remove(recorder_path().c_str());
}

void BM_xdiag_RecordWithText_Recorder(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    bench::ThreadTimes times;
    for (auto _ : state) {
        xdiag_traceRecordWithText(channel, XDIAG_RECORD_MESSAGE, bench::kShortText);
    }
    times.report(state);
}
BENCHMARK(BM_xdiag_RecordWithText_Recorder)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(to_recorder)
    ->Teardown(to_heap);

} // namespace
