// The floor: what any design that records a 16-byte header and a 20-byte payload into one in-process ring must
// pay, built from the same counter the library reads. Without a lock, under a plain uncontended mutex, under a
// recursive pthread mutex (the lock a general-purpose design reaches for), under the host's own lock, and with the cursor reserved by one
// atomic fetch-add, the cheapest way for many threads to share one buffer.
#include <pthread.h>
#include <time.h>
#include <x86intrin.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "bench_counter.h"
#include "ring_record.h"
#include "section_candidates.h"

namespace {

using bench::ring_record::kRecordSize;
using bench::ring_record::kRingSize;

thread_local uint32_t t_thread = 0;

uint32_t thread_word() noexcept
{
    if (t_thread == 0) {
        t_thread = xdiag_trace_getCurrentThreadId();
    }
    return t_thread;
}

void BM_floor_CounterAlone(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::counter());
    }
}
BENCHMARK(BM_floor_CounterAlone);

// The two counters the library can choose between, read directly, and the host's exported reader.
void BM_floor_ClockMonotonic(benchmark::State& state)
{
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_floor_ClockMonotonic);

void BM_floor_Rdtsc(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(__rdtsc());
    }
}
BENCHMARK(BM_floor_Rdtsc);

void BM_floor_HostCounterCall(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(xsys_counter_read());
    }
}
BENCHMARK(BM_floor_HostCounterCall);

size_t g_plainCursor = 0;

void BM_floor_CopyNoLock(benchmark::State& state)
{
    const uint32_t thread = thread_word();
    for (auto _ : state) {
        bench::ring_record::write(g_plainCursor, bench::counter(), thread);
        g_plainCursor = (g_plainCursor + kRecordSize) & (kRingSize - 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_floor_CopyNoLock);

std::mutex g_mutex;
size_t g_mutexCursor = 0;

void BM_floor_CopyUnderMutex(benchmark::State& state)
{
    const uint32_t thread = thread_word();
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(g_mutex);
        bench::ring_record::write(g_mutexCursor, bench::counter(), thread);
        g_mutexCursor = (g_mutexCursor + kRecordSize) & (kRingSize - 1);
    }
}
BENCHMARK(BM_floor_CopyUnderMutex)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

pthread_mutex_t g_recursive = [] {
    pthread_mutex_t mutex;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return mutex;
}();
size_t g_recursiveCursor = 0;

void BM_floor_CopyUnderRecursiveMutex(benchmark::State& state)
{
    const uint32_t thread = thread_word();
    for (auto _ : state) {
        pthread_mutex_lock(&g_recursive);
        bench::ring_record::write(g_recursiveCursor, bench::counter(), thread);
        g_recursiveCursor = (g_recursiveCursor + kRecordSize) & (kRingSize - 1);
        pthread_mutex_unlock(&g_recursive);
    }
}
BENCHMARK(BM_floor_CopyUnderRecursiveMutex)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same under the host's recursive lock, the one the library's buffer lock is.
xsys_mutex g_hostLock = [] {
    xsys_mutex mutex{};
    xsys_mutex_construct(&mutex, 0, 0);
    return mutex;
}();
size_t g_hostLockCursor = 0;

void BM_floor_CopyUnderHostLock(benchmark::State& state)
{
    const uint32_t thread = thread_word();
    for (auto _ : state) {
        xsys_mutex_wait(&g_hostLock, nullptr);
        bench::ring_record::write(g_hostLockCursor, bench::counter(), thread);
        g_hostLockCursor = (g_hostLockCursor + kRecordSize) & (kRingSize - 1);
        xsys_mutex_unlock(&g_hostLock);
    }
}
BENCHMARK(BM_floor_CopyUnderHostLock)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The ways to keep the stream in time order that a writer under a lock can choose between: the bare reading (not
// ordered after the lock's take), a fenced reading, the reading that waits for earlier instructions, and the bare
// reading held to the last time written.
enum class TimeOrder { unfenced, lfence, rdtscp, heldToLast };

template <TimeOrder order>
void BM_floor_TimeOrder(benchmark::State& state)
{
    const uint32_t thread = thread_word();
    uint64_t last = 0;
    for (auto _ : state) {
        xsys_mutex_wait(&g_hostLock, nullptr);
        uint64_t now;
        if (order == TimeOrder::lfence) {
            _mm_lfence();
            now = __rdtsc();
        } else if (order == TimeOrder::rdtscp) {
            unsigned int core;
            now = __rdtscp(&core);
        } else {
            now = __rdtsc();
        }
        if (order == TimeOrder::heldToLast) {
            now = now > last ? now : last;
            last = now;
        }
        bench::ring_record::write(g_hostLockCursor, now, thread);
        g_hostLockCursor = (g_hostLockCursor + kRecordSize) & (kRingSize - 1);
        xsys_mutex_unlock(&g_hostLock);
    }
}
BENCHMARK_TEMPLATE(BM_floor_TimeOrder, TimeOrder::unfenced)->Name("BM_floor_TimeUnfenced");
BENCHMARK_TEMPLATE(BM_floor_TimeOrder, TimeOrder::lfence)->Name("BM_floor_TimeLfence");
BENCHMARK_TEMPLATE(BM_floor_TimeOrder, TimeOrder::rdtscp)->Name("BM_floor_TimeRdtscp");
BENCHMARK_TEMPLATE(BM_floor_TimeOrder, TimeOrder::heldToLast)->Name("BM_floor_TimeHeldToLast");

alignas(64) std::atomic<size_t> g_sharedCursor{0};

void BM_floor_CopyAtomicCursor(benchmark::State& state)
{
    const uint32_t thread = thread_word();
    for (auto _ : state) {
        const size_t at = g_sharedCursor.fetch_add(kRecordSize, std::memory_order_relaxed) & (kRingSize - 1);
        bench::ring_record::write(at, bench::counter(), thread);
    }
}
BENCHMARK(BM_floor_CopyAtomicCursor)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The candidates for the buffer lock (section_candidates.h), aggregate time per record.
void BM_candidate_Ticket(benchmark::State& state)
{
    for (auto _ : state) {
        bench::candidates::record_ticket();
    }
}
// A FIFO lock collapses with more threads than cores (a waiter behind a preempted one waits for its time slice):
// the ticket and the queue lock measured 2,500 and 3,500 times their 8-thread figure on 32 threads, so they are
// not run there.
BENCHMARK(BM_candidate_Ticket)->Threads(1)->Threads(8)->UseRealTime();

void BM_candidate_Queue(benchmark::State& state)
{
    for (auto _ : state) {
        bench::candidates::record_queue();
    }
}
BENCHMARK(BM_candidate_Queue)->Threads(1)->Threads(8)->UseRealTime();

void BM_candidate_LockFree(benchmark::State& state)
{
    for (auto _ : state) {
        bench::candidates::record_lock_free();
    }
}
BENCHMARK(BM_candidate_LockFree)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_floor_Memcpy4MiB(benchmark::State& state)
{
    std::vector<uint8_t> from(4u << 20, 0x5a), to(4u << 20);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_floor_Memcpy4MiB)->Unit(benchmark::kMicrosecond);

} // namespace
