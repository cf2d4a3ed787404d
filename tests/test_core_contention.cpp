// Many more recording threads than processors: threads are preempted in the middle of a record call all the time,
// and neither a record call nor a drain, log or rebuild may wait for one of them. 32 threads on 4 processors
// record while one service thread drains, writes logs and rebuilds the buffer; 130 threads on 2 and on 8
// processors record beside a drain, at about 20,000 records a second each and without pause. Every piece handed
// out is decoded by the reader library and every record is accounted for: handed out, or lost where overwriting
// or a rebuild explains it. The time bounds only tell a stall from a slow machine; speed is the benchmarks'.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_account.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

constexpr size_t kTextLength = 23; // with its NUL a 24-byte fixed part: 40 bytes a record
constexpr uint64_t kRecordBytes = 40;
// A thread preempted inside a call waits for its turn among 130 on 2 processors, a few hundred milliseconds at
// most (more under a sanitizer, which slows the turns); a call that takes longer waits for another thread.
constexpr double kStallSeconds = kSanitized ? 2.0 : 1.0;
// A record call is also held up by its own thread's wait for a processor: one of 32 or 130 threads on a few
// processors of a machine that runs other tests at the same time may wait for a second and more (seen: 1.2 s
// while no drain, log or rebuild took over 56 ms). Only a far longer call is a stall.
constexpr double kRecordStallSeconds = kSanitized ? 10.0 : 5.0;

xdiag_trace_channel g_channel{1, 0, 0, 0, 0, "test/contention", "records of many threads"};

void start_library(uint64_t size)
{
    ASSERT_GE(xdiag_trace_init(size, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    xdiag_trace_channel* registered[] = {&g_channel};
    ASSERT_GE(xdiag_trace_registerChannels(1, registered), 0);
    (void)drain_parts(8);
}

// Records a writer's numbered texts until told to stop or until `limit` are written, paced at 20 records a
// millisecond or without pause.
struct Writer {
    std::atomic<uint32_t> written{0};

    void run(uint32_t index, uint32_t limit, bool paced, const std::atomic<bool>& stop, LongestCall& calls)
    {
        char text[kTextLength + 1];
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t n = 1; n <= limit && !stop.load(std::memory_order_relaxed); ++n) {
            record_text(text, kTextLength, index, n);
            calls.time([&] { xdiag_traceRecordWithText(&g_channel, XDIAG_RECORD_MESSAGE, text); });
            written.store(n, std::memory_order_relaxed);
            if (paced && n % 20 == 0) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(n / 20));
            }
        }
    }
};

// Waits for the writers' threads; returns the record calls they made.
uint64_t join_writers(std::vector<std::thread>& threads, const std::vector<Writer>& writers)
{
    for (std::thread& thread : threads) {
        thread.join();
    }
    uint64_t calls = 0;
    for (const Writer& writer : writers) {
        calls += writer.written.load();
    }
    return calls;
}

// After the writers have stopped: what is left drains, and the counts add up.
void expect_accounted(StreamAccount& account, uint32_t first, uint64_t calls, uint64_t droppedBefore)
{
    drain_into(account, 8);
    expect_no_faults(account);
    uint64_t droppedAfter = 0;
    xdiag_trace_getNestedDropCount(&droppedAfter);
    const uint64_t written = uint32_t(__xdiag_trace_system.recordCount - first);
    EXPECT_EQ(account.next_sequence(), __xdiag_trace_system.recordCount) << "records written were never numbered";
    EXPECT_EQ(written, account.drained() + account.lost());
    expect_calls_numbered(account, calls, written, droppedAfter - droppedBefore);
    EXPECT_EQ(account.unexplained(), 0u) << "records lost from parts that were handed out, not overwritten";
}

TEST(Contention, ThirtyTwoThreadsOnFourProcessorsBesideDrainsLogsAndRebuilds)
{
    Watchdog watchdog("Contention.ThirtyTwoThreadsOnFourProcessors", 240);
    const int processors = run_on_processors(4);
    ASSERT_GT(processors, 0);
    constexpr uint64_t kSmall = 256u << 10;
    start_library(kSmall);
    uint64_t droppedBefore = 0;
    xdiag_trace_getNestedDropCount(&droppedBefore);
    const uint32_t first = __xdiag_trace_system.recordCount;
    // A part of the smaller size, once overwritten, took at least this many records with it.
    StreamAccount account(first, (kSmall / 4 - 2 * kRecordBytes) / kRecordBytes);

    constexpr uint32_t kWriters = 32;
    std::vector<Writer> writers(kWriters);
    std::atomic<bool> stop{false};
    LongestCall recordCalls;
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] { writers[w].run(w, UINT32_MAX, false, stop, recordCalls); });
    }

    // The service thread's round: drains of single parts and of the whole buffer, a log appended behind its
    // header, a saved log, and a rebuild to the other size.
    LongestCall serviceCalls;
    uint32_t rounds = 0;
    std::thread service([&] {
        for (uint32_t step = 0; !stop.load(); ++step) {
            switch (step % 5) {
            case 0:
            case 1:
                drain_into(account, step % 5 == 0 ? 1 : XDIAG_BUFFER_PARTS, &serviceCalls);
                break;
            case 2: {
                xstd_stream* log = nullptr;
                uint32_t state = 0;
                ASSERT_GE(xstd_memoryStream_new(&log), 0);
                serviceCalls.time([&] {
                    EXPECT_GE(xdiag_trace_writeLogHeader(log, &state), 0);
                    EXPECT_GE(xdiag_trace_appendLog(log, &state), 0);
                });
                const std::vector<uint8_t> bytes = take_bytes(log);
                account.add_log(bytes.data(), bytes.size());
                break;
            }
            case 3: {
                xstd_stream* log = nullptr;
                ASSERT_GE(xstd_memoryStream_new(&log), 0);
                serviceCalls.time([&] { EXPECT_GE(xdiag_trace_saveLog(log), 0); });
                const std::vector<uint8_t> bytes = take_bytes(log);
                account.add_log(bytes.data(), bytes.size());
                break;
            }
            default:
                serviceCalls.time([&] { EXPECT_GE(xdiag_trace_init(kSmall << (rounds++ & 1), nullptr), 0); });
                account.rebuilt();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    const uint64_t calls = join_writers(threads, writers);
    service.join();
    expect_accounted(account, first, calls, droppedBefore);
    EXPECT_GT(account.drained(), 0u);
    // A sanitizer build on a loaded machine gives the service thread few turns: one rebuild shows it ran.
    EXPECT_GT(rounds, kSanitized ? 0u : 2u) << "the service thread hardly ran";
    EXPECT_LT(serviceCalls.seconds(), kStallSeconds) << "a drain, log or rebuild stalled";
    EXPECT_LT(recordCalls.seconds(), kRecordStallSeconds) << "a record call stalled";
    std::printf("%d processors: %llu records, %llu handed out, %llu lost; %u rebuilds; longest record call %.3f ms, "
                "longest drain, log or rebuild %.3f ms\n",
                processors, (unsigned long long)calls, (unsigned long long)account.drained(),
                (unsigned long long)account.lost(), rounds, recordCalls.seconds() * 1e3,
                serviceCalls.seconds() * 1e3);
}

struct ManyThreads {
    int processors;
    bool paced;
};

class ManyThreadsTest : public ::testing::TestWithParam<ManyThreads> {};

// 130 threads, more than any fixed table of per-thread state would hold, beside a drain that keeps taking the
// parts. Paced, the buffer holds every record in one part and nothing may be lost at all; without pause, for a
// second and a half into a 64 MiB buffer, what is lost must be whole parts that the writers overwrote.
TEST_P(ManyThreadsTest, NothingIsLostBeyondOverwritingAndNoCallStalls)
{
    const ManyThreads param = GetParam();
    Watchdog watchdog("ManyThreads", 240);
    const int processors = run_on_processors(param.processors);
    ASSERT_GT(processors, 0);
    constexpr uint32_t kWriters = 130;
    // Paced: about 0.3 s at 20 records per millisecond.
    const uint32_t each = param.paced ? scaled(6000) : UINT32_MAX;
    const uint64_t part = param.paced ? 32u << 20 : 16u << 20;
    if (param.paced) {
        ASSERT_LE(uint64_t(kWriters) * each * kRecordBytes, part);
    }
    start_library(4 * part);
    uint64_t droppedBefore = 0;
    xdiag_trace_getNestedDropCount(&droppedBefore);
    const uint32_t first = __xdiag_trace_system.recordCount;
    // Unpaced, the starved drain seals write parts early to hand them out, and such a part, overwritten before
    // a drain takes it, loses fewer records than a whole part: every gap there is overwriting.
    StreamAccount account(first, param.paced ? (part - 2 * kRecordBytes) / kRecordBytes : 1);

    std::vector<Writer> writers(kWriters);
    std::atomic<bool> stop{false};
    LongestCall recordCalls;
    DrainThread drain(account);
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] { writers[w].run(w, each, param.paced, stop, recordCalls); });
    }
    if (!param.paced) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop = true;
    }
    const uint64_t calls = join_writers(threads, writers);
    drain.stop();
    expect_accounted(account, first, calls, droppedBefore);
    if (param.paced) {
        EXPECT_EQ(account.lost(), 0u) << "records were lost although one part holds them all";
        expect_every_record_of(account, kWriters, each);
    }
    EXPECT_LT(drain.longest_call(), kStallSeconds) << "a drain call stalled";
    EXPECT_LT(recordCalls.seconds(), kRecordStallSeconds) << "a record call stalled";
    std::printf("%d processors: %u threads, %llu records, %llu lost; longest record call %.3f ms, longest drain "
                "call %.3f ms\n",
                processors, unsigned(kWriters), (unsigned long long)calls, (unsigned long long)account.lost(),
                recordCalls.seconds() * 1e3, drain.longest_call() * 1e3);
}

INSTANTIATE_TEST_SUITE_P(Processors, ManyThreadsTest,
                         ::testing::Values(ManyThreads{2, true}, ManyThreads{2, false}, ManyThreads{8, true},
                                           ManyThreads{8, false}),
                         [](const ::testing::TestParamInfo<ManyThreads>& info) {
                             return "OnProcessors" + std::to_string(info.param.processors) +
                                    (info.param.paced ? "Paced" : "Unpaced");
                         });

} // namespace
