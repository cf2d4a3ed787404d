// Per-call latency under contention: 8 threads each record a short text with a given pause between their records
// while a drain thread takes up to the four parts every 5 ms, and the same for an enabled LTTng-UST tracepoint in
// the same run; and 32 threads with the drain on 4 processors, where threads are preempted inside their calls all
// the time. Each call is timed on its own with the time-stamp counter; the run reports percentiles of all
// threads' calls and the wall time per record. One benchmark iteration is one whole run.
#include <sched.h>
#include <sys/resource.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "lttng_session.h"
#include "section_candidates.h"

namespace {

constexpr auto kDrainEvery = std::chrono::milliseconds(5);

// How many threads record, and on how many processors (0: wherever the scheduler puts them).
struct Crowd {
    int threads;
    int processors;
};
constexpr Crowd kSpread{8, 0};
constexpr Crowd kOversubscribed{32, 4};

// Keeps the benchmark's thread, and so every thread it starts, on the first processors it may run on, and puts
// the processor set back when the run is over.
class OnProcessors {
public:
    explicit OnProcessors(int count)
    {
        if (count == 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            return;
        }
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        }
        restore_ = sched_setaffinity(0, sizeof chosen, &chosen) == 0;
    }
    ~OnProcessors()
    {
        if (restore_) {
            sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }

private:
    cpu_set_t saved_;
    bool restore_ = false;
};

inline uint64_t ticks_before() noexcept
{
    _mm_lfence();
    return __rdtsc();
}

inline uint64_t ticks_after() noexcept
{
    unsigned int core;
    const uint64_t now = __rdtscp(&core);
    _mm_lfence();
    return now;
}

// Counter ticks per nanosecond, measured over the run itself.
struct TickRate {
    std::chrono::steady_clock::time_point wallStart = std::chrono::steady_clock::now();
    uint64_t tickStart = __rdtsc();
    double per_ns() const
    {
        const double wall = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - wallStart)
                                       .count());
        return double(__rdtsc() - tickStart) / wall;
    }
};

struct Load {
    uint64_t pauseNs;
    int recordsPerThread;
};

Load load_of(const benchmark::State& state, const Crowd& crowd)
{
    const uint64_t pause = uint64_t(state.range(0));
    // About a quarter of a second of recording at every load (half a second and more with 32 threads on 4
    // processors, where each thread records a quarter as much: enough calls for the p99.99 to rest on a few
    // dozen).
    const int records = pause == 0 ? 200000 : pause <= 1000 ? 100000 : 20000;
    return {pause, crowd.processors == 0 ? records : records / 4};
}

template <typename Record>
void measure(benchmark::State& state, Record record, bool drain, Crowd crowd = kSpread)
{
    const Load load = load_of(state, crowd);
    const int threadCount = crowd.threads;
    OnProcessors placement(crowd.processors);
    for (auto _ : state) {
        uint64_t droppedBefore = 0;
        xdiag_trace_getNestedDropCount(&droppedBefore);
        TickRate rate;
        std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threadCount));
        std::atomic<long> preempted{0};
        std::atomic<int> started{0};
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        // Each wake takes at most the four parts, as a log call does: a drain that went on until it found the
        // buffer empty would not end while eight threads record without pause.
        std::thread drainer([&] {
            while (!done.load(std::memory_order_relaxed)) {
                std::this_thread::sleep_for(kDrainEvery);
                uint32_t size = 0;
                uint8_t* data = nullptr;
                for (int part = 0; drain && part < XDIAG_BUFFER_PARTS; ++part) {
                    if (xdiag_trace_getBuffer(&size, &data) != 0 || size == 0) {
                        break;
                    }
                }
            }
        });
        // The pause is spun in ticks, worked out from a rate measured before the threads start.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t pauseTicks = uint64_t(double(load.pauseNs) * rate.per_ns());
        const auto wallStart = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                std::vector<uint32_t>& mine = latencies[size_t(t)];
                mine.resize(size_t(load.recordsPerThread));
                started.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                    _mm_pause();
                }
                rusage before{};
                getrusage(RUSAGE_THREAD, &before);
                for (int i = 0; i < load.recordsPerThread; ++i) {
                    const uint64_t before = ticks_before();
                    record(i);
                    const uint64_t after = ticks_after();
                    mine[size_t(i)] = uint32_t(std::min<uint64_t>(after - before, UINT32_MAX));
                    while (pauseTicks != 0 && __rdtsc() - after < pauseTicks) {
                        _mm_pause();
                    }
                }
                rusage after{};
                getrusage(RUSAGE_THREAD, &after);
                preempted.fetch_add(after.ru_nivcsw - before.ru_nivcsw);
            });
        }
        while (started.load() != threadCount) {
            std::this_thread::yield();
        }
        go.store(true, std::memory_order_release);
        for (auto& thread : threads) {
            thread.join();
        }
        const double wall = double(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallStart).count());
        done = true;
        drainer.join();

        std::vector<uint32_t> all;
        for (const auto& mine : latencies) {
            all.insert(all.end(), mine.begin(), mine.end());
        }
        std::sort(all.begin(), all.end());
        const double perNs = rate.per_ns();
        auto at = [&](double quantile) { return double(all[size_t(quantile * double(all.size() - 1))]) / perNs; };
        state.counters["p50"] = at(0.5);
        state.counters["p99"] = at(0.99);
        state.counters["p99.9"] = at(0.999);
        state.counters["p99.99"] = at(0.9999);
        state.counters["max"] = double(all.back()) / perNs;
        state.counters["wall_ns_per_record"] = wall * double(threadCount) / double(all.size());
        // How often the recording threads were preempted, per 10,000 calls. Without a pause nearly all of a
        // thread's time is spent inside a timed call, so where this is above 1 the p99.99 is a call in which its
        // own thread was taken off the processor, for as long as the other threads ran, whatever the call does.
        state.counters["preempted_per_10k"] = 1e4 * double(preempted.load()) / double(all.size());
        // The share of the calls whose record the library dropped because no part was free to move to (0 for
        // the others, which this library's count does not see).
        uint64_t droppedAfter = 0;
        xdiag_trace_getNestedDropCount(&droppedAfter);
        state.counters["dropped_percent"] = 100.0 * double(droppedAfter - droppedBefore) / double(all.size());
        state.SetIterationTime(wall / 1e9);
    }
}

void loads(benchmark::internal::Benchmark* b)
{
    b->Arg(0)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_latency_xdiag(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    measure(state, [channel](int) { xdiag_traceRecordWithText(channel, XDIAG_RECORD_MESSAGE, bench::kShortText); },
            true);
}
BENCHMARK(BM_latency_xdiag)->Apply(loads);

// The floor of one shared stream: an atomic fetch-add on a shared cursor and the same record's copy, timed the same
// way. No design that keeps one stream in one order waits less than the cursor's line takes to move.
alignas(64) std::atomic<size_t> g_floorCursor{0};

void BM_latency_atomic_floor(benchmark::State& state)
{
    measure(state,
            [](int) {
                namespace c = bench::candidates;
                c::place(g_floorCursor.fetch_add(c::kRecordSize, std::memory_order_relaxed), bench::counter());
            },
            false);
}
BENCHMARK(BM_latency_atomic_floor)->Apply(loads);

void BM_latency32on4_atomic_floor(benchmark::State& state)
{
    measure(state,
            [](int) {
                namespace c = bench::candidates;
                c::place(g_floorCursor.fetch_add(c::kRecordSize, std::memory_order_relaxed), bench::counter());
            },
            false, kOversubscribed);
}
BENCHMARK(BM_latency32on4_atomic_floor)->Apply(loads);

void BM_latency32on4_xdiag(benchmark::State& state)
{
    xdiag_trace_channel* channel = bench::channel();
    measure(state, [channel](int) { xdiag_traceRecordWithText(channel, XDIAG_RECORD_MESSAGE, bench::kShortText); },
            true, kOversubscribed);
}
BENCHMARK(BM_latency32on4_xdiag)->Apply(loads);

// The candidates for the buffer lock, in the same harness. The ticket and the queue lock lost to the lock-free
// word: bench/run leaves them out unless asked for them.
void BM_latency_candidate_ticket(benchmark::State& state)
{
    measure(state, [](int) { bench::candidates::record_ticket(); }, false);
}
BENCHMARK(BM_latency_candidate_ticket)->Apply(loads);

void BM_latency_candidate_queue(benchmark::State& state)
{
    measure(state, [](int) { bench::candidates::record_queue(); }, false);
}
BENCHMARK(BM_latency_candidate_queue)->Apply(loads);

void BM_latency_candidate_lockfree(benchmark::State& state)
{
    measure(state, [](int) { bench::candidates::record_lock_free(); }, false);
}
BENCHMARK(BM_latency_candidate_lockfree)->Apply(loads);

void BM_latency_lttng(benchmark::State& state)
{
    if (!bench::lttng_session_active()) {
        state.SkipWithError("no tracing session has enabled xdiag_bench:active");
        return;
    }
    measure(state, [](int i) { tracepoint(xdiag_bench, active, i, bench::kShortText); }, false);
}
BENCHMARK(BM_latency_lttng)->Apply(loads);

void BM_latency32on4_lttng(benchmark::State& state)
{
    if (!bench::lttng_session_active()) {
        state.SkipWithError("no tracing session has enabled xdiag_bench:active");
        return;
    }
    measure(state, [](int i) { tracepoint(xdiag_bench, active, i, bench::kShortText); }, false, kOversubscribed);
}
BENCHMARK(BM_latency32on4_lttng)->Apply(loads);

} // namespace
