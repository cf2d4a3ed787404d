// What every benchmark of the suite shares: the library brought up once per process with a 4 x 1 MiB buffer and
// a channel of its own, and the counter that shows how much of a benchmark's time the kernel spent.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "xdiag.h"

namespace bench {

constexpr uint64_t kBufferSize = 4u << 20;
// The short text every text-record benchmark writes: 16 characters.
constexpr const char* kShortText = "frame 0042 ready";

// Initialises and readies the library once (the first call calibrates the clock for a second) and returns the
// suite's own channel, switched on.
xdiag_trace_channel* channel() noexcept;
// A registered channel that stays switched off.
xdiag_trace_channel* disabled_channel() noexcept;
// Shuts the library down and brings it up as channel() did, on a heap buffer again (the clock stays calibrated).
void restart() noexcept;

// Measures the calling thread's user and system time around a benchmark loop; report() adds "sys%", the system
// share of the thread's processor time, averaged over the benchmark's threads.
class ThreadTimes {
public:
    ThreadTimes() noexcept;
    void report(benchmark::State& state) const noexcept;

private:
    uint64_t user_;
    uint64_t system_;
};

} // namespace bench
