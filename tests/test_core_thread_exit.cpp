// Records made while a thread exits: from a thread_local object's destructor, and from the destructor of a
// pthread key created after the library's first records, once more in the second round of key destructors, after
// every destructor the library may have registered for the thread has run. Threads that live for a hundred records
// start and exit all the time beside threads that record without pause and a drain. Nothing may wait for good
// (the watchdog ends a scenario that stops), every piece drained decodes, and every record call is accounted for:
// handed out, lost to overwriting, or dropped and counted.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_account.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

constexpr size_t kTextLength = 23;
constexpr uint32_t kLiveRecords = 100;
constexpr uint32_t kDestructorRecords = 20;

xdiag_trace_channel g_channel{1, 0, 0, 0, 0, "test/thread-exit", "records of exiting threads"};
std::atomic<uint64_t> g_calls{0};

// The writer number and the next record number of the calling short-lived thread.
thread_local uint32_t t_writer = 0;
thread_local uint32_t t_next = 1;

void record_some(uint32_t count)
{
    char text[kTextLength + 1];
    for (uint32_t i = 0; i < count; ++i) {
        record_text(text, kTextLength, t_writer, t_next++);
        xdiag_traceRecordWithText(&g_channel, XDIAG_RECORD_MESSAGE, text);
        g_calls.fetch_add(1, std::memory_order_relaxed);
    }
}

struct RecordsWhenDestroyed {
    bool armed = false;
    ~RecordsWhenDestroyed()
    {
        if (armed) {
            record_some(kDestructorRecords);
        }
    }
};
thread_local RecordsWhenDestroyed t_onExit;

pthread_key_t g_key;

// Runs once for the thread's value and, having set it again, once more in the next round.
void key_destructor(void* value)
{
    record_some(kDestructorRecords);
    if (value == reinterpret_cast<void*>(1)) {
        pthread_setspecific(g_key, reinterpret_cast<void*>(2));
    }
}

TEST(ThreadExit, RecordsFromExitingThreadsAreWholeOrCounted)
{
    Watchdog watchdog("ThreadExit", 60);
    ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    xdiag_trace_channel* registered[] = {&g_channel};
    ASSERT_GE(xdiag_trace_registerChannels(1, registered), 0);
    // The library has recorded before the key exists, so any key of its own comes first.
    record_some(1);
    ASSERT_EQ(pthread_key_create(&g_key, key_destructor), 0);
    (void)drain_parts(8);
    uint64_t droppedBefore = 0;
    xdiag_trace_getNestedDropCount(&droppedBefore);
    const uint32_t first = __xdiag_trace_system.recordCount;
    const uint64_t callsBefore = g_calls.load();
    // The drain seals write parts early to hand them out, and such a part, overwritten while the writers outrun
    // the drain, loses fewer records than a whole part: every gap here is overwriting. The small-parts scenario,
    // with no drain beside the writers, is the one that tells a part handed out short.
    StreamAccount account(first, 1);

    std::atomic<bool> stop{false};
    DrainThread drain(account);
    std::vector<std::thread> threads;
    for (uint32_t w = 1; w <= 8; ++w) {
        threads.emplace_back([&, w] {
            t_writer = w;
            while (!stop.load(std::memory_order_relaxed)) {
                record_some(1);
            }
        });
    }
    std::atomic<uint32_t> nextWriter{100};
    std::atomic<uint32_t> exited{0};
    for (int s = 0; s < 6; ++s) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::thread([&] {
                    t_writer = nextWriter.fetch_add(1);
                    t_onExit.armed = true;
                    pthread_setspecific(g_key, reinterpret_cast<void*>(1));
                    record_some(kLiveRecords);
                }).join();
                exited.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    drain.stop();
    drain_into(account, 8);
    expect_no_faults(account);
    uint64_t droppedAfter = 0;
    xdiag_trace_getNestedDropCount(&droppedAfter);
    const uint64_t written = uint32_t(__xdiag_trace_system.recordCount - first);
    EXPECT_GT(exited.load(), 6u) << "hardly any thread exited";
    EXPECT_EQ(account.next_sequence(), __xdiag_trace_system.recordCount);
    EXPECT_EQ(written, account.drained() + account.lost());
    expect_calls_numbered(account, g_calls.load() - callsBefore, written, droppedAfter - droppedBefore);
    EXPECT_EQ(account.unexplained(), 0u) << "records lost from parts that were handed out, not overwritten";
    std::printf("%u threads exited; %llu records, %llu handed out, %llu lost, %llu dropped\n", unsigned(exited.load()),
                (unsigned long long)(g_calls.load() - callsBefore), (unsigned long long)account.drained(),
                (unsigned long long)account.lost(), (unsigned long long)(droppedAfter - droppedBefore));
}

} // namespace
