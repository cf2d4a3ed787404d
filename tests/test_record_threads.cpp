// Record calls from several threads at once, with the buffer lock in place: every record arrives whole, none is
// lost, and each thread's records keep their order; also from a signal handler that interrupts them, and in the
// child of a fork made while they run.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "record_walker.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

TEST(RecordThreads, ConcurrentCallsWriteWholeRecords)
{
    ASSERT_GE(xdiag_trace_init(4u << 20, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    drain_all();
    xdiag_trace_channel channel{1, 77, 0, 0, 0, "test/threads", "concurrent records"};
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kEach = 2000;
    const uint32_t before = __xdiag_trace_system.recordCount;

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&channel, t] {
            const uint8_t payload[7] = {uint8_t(t), 1, 2, 3, 4, 5, 6};
            for (uint32_t i = 0; i < kEach; ++i) {
                xdiag_traceOperationID(&channel, t, nullptr, i);
                xdiag_traceVariable(&channel, "payload", 0x20, sizeof payload, payload);
                xdiag_tracePrintf(&channel, "%u:%u", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The drain takes the buffer lock, which brings the counter up to date with records placed without it.
    const std::vector<std::vector<uint8_t>> parts = drain_all();
    uint32_t anchors = 0;
    for (const std::vector<uint8_t>& part : parts) {
        for (const Record& record : walk_part(part.data(), part.size())) {
            anchors += record.type == XDIAG_RECORD_TIME_ANCHOR ? 1 : 0;
        }
    }
    EXPECT_EQ(__xdiag_trace_system.recordCount - before, 3 * kThreads * kEach + anchors)
        << "the records and the anchor of each part";

    std::map<uint32_t, uint32_t> nextId;      // operation code (thread index) -> next id expected
    std::map<uint32_t, uint32_t> recordsByThread;
    size_t total = 0;
    for (const std::vector<uint8_t>& part : parts) {
        for (const Record& record : without_library_records(walk_part(part.data(), part.size()))) {
            ++total;
            ++recordsByThread[record.thread];
            if (record.type == XDIAG_RECORD_OPERATION) {
                ASSERT_EQ(record.fields.size(), 1u);
                const uint32_t t = record.word(0);
                EXPECT_EQ(read32(record.fields[0].data.data()), nextId[t]) << "thread " << t;
                nextId[t] = read32(record.fields[0].data.data()) + 1;
            } else if (record.type == XDIAG_RECORD_VARIABLE) {
                ASSERT_EQ(record.fields.size(), 1u);
                EXPECT_EQ(record.text(), "payload");
                EXPECT_EQ(record.fields[0].length, 7u);
            } else {
                EXPECT_EQ(record.type, XDIAG_RECORD_MESSAGE);
                EXPECT_NE(record.text().find(':'), std::string::npos);
            }
        }
    }
    EXPECT_EQ(total, size_t(3 * kThreads * kEach));
    EXPECT_EQ(recordsByThread.size(), size_t(kThreads));
    for (uint32_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(nextId[t], kEach) << "thread " << t;
    }
}

// Records placed side by side by many threads while a drain keeps moving the writer to fresh parts: texts whose
// fixed part ends on a word boundary and texts that need zero fill, so a record's fill can never reach into the
// header of the record placed behind it. Every drained part is whole, each thread's records come in its order,
// the times never go back, and nothing is lost or counted twice.
// While threads record side by side, the exported count and cursor may trail; a thread that then records on its
// own brings them up to date with its record, as a drain would: the drain's count and last part must match them.
TEST(RecordThreads, ExportedCountAndCursorCatchUpWhenOneThreadRecordsAlone)
{
    ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    drain_all();
    xdiag_trace_channel channel{1, 78, 0, 0, 0, "test/exported", "exported count"};
    auto expect_exported_exact = [](const char* after) {
        xdiag_trace_system& system = __xdiag_trace_system;
        const uint32_t count = system.recordCount;
        const xdiag_trace_buffer* part = system.writeBuffer;
        const size_t filled = size_t(part->cursor - part->begin);
        const std::vector<std::vector<uint8_t>> parts = drain_all();
        ASSERT_FALSE(parts.empty()) << after;
        EXPECT_EQ(system.recordCount, count) << after;
        EXPECT_EQ(parts.back().size(), filled) << after;
    };
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 8; ++t) {
            threads.emplace_back([&channel] {
                for (uint32_t i = 0; i < 5000; ++i) {
                    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "side by side");
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::thread([&channel] { xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "new thread"); }).join();
        expect_exported_exact("a new thread's first record");
        std::thread([&channel] {
            for (uint32_t i = 0; i < 5000; ++i) {
                xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "then alone");
            }
        }).join();
        xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "the main thread");
        expect_exported_exact("records of one thread at a time");
    }
}

// Threads record side by side while a drain hands out the parts, the write part among them, and the writers move
// on to the next part as parts fill: every part is whole, each thread's records come in order, times never go
// back, and the sequence numbers and the count are exact.
void record_side_by_side_across_drains(uint32_t threadCount, uint32_t each)
{
    ASSERT_GE(xdiag_trace_init(64u << 20, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    drain_all();
    xdiag_trace_channel channel{1, 80, 0, 0, 0, "test/side", "records side by side"};
    const uint32_t before = __xdiag_trace_system.recordCount;

    std::vector<std::vector<uint8_t>> parts;
    std::atomic<bool> done{false};
    std::thread drainer([&] {
        while (!done.load()) {
            uint32_t size = 0;
            uint8_t* data = nullptr;
            if (xdiag_trace_getBuffer(&size, &data) == 0 && size != 0) {
                parts.emplace_back(data, data + size);
            }
        }
    });
    std::vector<std::thread> threads;
    std::atomic<uint32_t> started{0};
    for (uint32_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&channel, &started, t, threadCount, each] {
            // "t:n" padded to lengths of 4, 5, 8 and 9 bytes with the NUL.
            static const char* const kPads[] = {"", "x", "xxxx", "xxxxx"};
            for (uint32_t i = 0; i < each; ++i) {
                // Every thread has recorded once before any goes on, so all of them record side by side.
                if (i == 1 && started.fetch_add(1) + 1 < threadCount) {
                    while (started.load() < threadCount) {
                        std::this_thread::yield();
                    }
                }
                char text[16];
                std::snprintf(text, sizeof text, "%c%s", char('a' + t), kPads[i % 4]);
                std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "%02u", i % 100);
                xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, text);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    done = true;
    drainer.join();
    for (std::vector<uint8_t>& part : drain_all()) {
        parts.push_back(std::move(part));
    }

    std::map<uint32_t, uint32_t> seenByThread;
    std::map<uint32_t, uint32_t> nextOfThread; // thread id -> i % 100 expected next
    uint64_t lastTime = 0;
    uint32_t high = 0;
    uint32_t sequence = before;
    size_t total = 0;
    uint32_t anchors = 0;
    for (const std::vector<uint8_t>& part : parts) {
        const std::vector<Record> records = walk_part(part.data(), part.size());
        for (size_t r = 0; r < records.size(); ++r) {
            const Record& record = records[r];
            if (record.type == XDIAG_RECORD_TIMESYNC) {
                high = record.thread;
                EXPECT_EQ(record.channel, sequence) << "a time-sync record names the next record";
            } else if (record.type == XDIAG_RECORD_TIME_ANCHOR) {
                ASSERT_GT(r, 0u) << "an anchor behind a time-sync record";
                xdiag_test::expect_anchor_behind(record, records[r - 1]);
                ++anchors;
                ++sequence;
            } else {
                ++total;
                ++sequence;
                ++seenByThread[record.thread];
                const std::string text = record.text();
                ASSERT_GE(text.size(), 3u);
                const uint32_t n = uint32_t(std::stoul(text.substr(text.size() - 2)));
                EXPECT_EQ(n, nextOfThread[record.thread]) << text;
                nextOfThread[record.thread] = (n + 1) % 100;
            }
            const uint64_t time = uint64_t(high) << 32 | record.time;
            EXPECT_GE(time, lastTime) << "at offset " << record.offset;
            lastTime = time;
        }
    }
    EXPECT_EQ(total, size_t(threadCount) * each);
    EXPECT_EQ(__xdiag_trace_system.recordCount - before, threadCount * each + anchors)
        << "the records and the anchor of each part";
    ASSERT_EQ(seenByThread.size(), size_t(threadCount));
    for (const auto& [thread, count] : seenByThread) {
        EXPECT_EQ(count, each) << "thread " << thread;
    }
}

TEST(RecordThreads, RecordsPlacedSideBySideStayWholeAcrossDrains) { record_side_by_side_across_drains(8, 20000); }

// Many more threads than cores: any thread count keeps the records whole and numbered.
TEST(RecordThreads, ManyMoreThreadsThanCoresStayWholeAcrossDrains) { record_side_by_side_across_drains(72, 1500); }

std::atomic<uint32_t> g_handlerCalls{0};
xdiag_trace_channel g_handlerChannel{1, 78, 0, 0, 0, "test/handler", "records of a signal handler"};

void record_in_handler(int)
{
    g_handlerCalls.fetch_add(1, std::memory_order_relaxed);
    xdiag_traceRecordWithText(&g_handlerChannel, 0xc5, "handler");
}

// A handler that records while it interrupts the record calls of its thread, at whatever instruction: every
// interrupted record stays whole and the stream well framed, and each handler record is either written or counted
// as dropped. In a recorder file the handler takes the recorder lock its thread may hold, and both let go of it.
void signal_handler_records_leave_the_interrupted_stream_intact(bool inRecorderFile)
{
    const std::string file = testing::TempDir() + "xdiag_signal_recorder_" + std::to_string(getpid());
    if (inRecorderFile) {
        ASSERT_GE(xdiag_trace_openRecorder(file.c_str(), 64u << 20), 0);
    } else {
        ASSERT_GE(xdiag_trace_init(64u << 20, nullptr), 0);
    }
    ASSERT_GE(xdiag_trace_ready(), 0);
    drain_all();
    xdiag_trace_channel channel{1, 79, 0, 0, 0, "test/interrupted", "records that signals interrupt"};
    struct sigaction action = {};
    action.sa_handler = record_in_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    uint64_t droppedBefore = 0;
    xdiag_trace_getNestedDropCount(&droppedBefore);
    const uint32_t before = __xdiag_trace_system.recordCount;
    g_handlerCalls = 0;

    constexpr uint32_t kRecords = 200000;
    std::atomic<bool> done{false};
    std::atomic<bool> stopped{false};
    uint32_t outer = 0;
    std::thread recorder([&] {
        const uint32_t pair[2] = {1, 2};
        // Two kinds of record call, one with a field list.
        for (; outer < kRecords; ++outer) {
            if (outer % 2 == 0) {
                xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "interrupted");
            } else {
                xdiag_traceVariable(&channel, "pair", 0x20, sizeof pair, pair);
            }
        }
        // The signals may still come until the sender has stopped: the thread stays until then.
        done = true;
        while (!stopped.load()) {
            std::this_thread::yield();
        }
    });
    const pthread_t target = recorder.native_handle();
    // The kernel keeps one signal pending at most, so the flood only keeps one coming; the thread sanitizer, which
    // holds signals back to the thread's next safe point, queues every one, and the cap keeps their records
    // within the buffer.
    constexpr uint32_t kMostSignals = 100000;
    for (uint32_t sent = 0; !done.load() && sent < kMostSignals; ++sent) {
        ASSERT_EQ(pthread_kill(target, SIGUSR2), 0);
    }
    stopped = true;
    recorder.join();
    ASSERT_EQ(sigaction(SIGUSR2, &previous, nullptr), 0);

    uint64_t droppedAfter = 0;
    xdiag_trace_getNestedDropCount(&droppedAfter);
    const uint32_t handlerWritten = g_handlerCalls.load() - uint32_t(droppedAfter - droppedBefore);
    const uint32_t numbered = __xdiag_trace_system.recordCount - before;
    uint32_t interrupted = 0;
    uint32_t fromHandler = 0;
    uint32_t anchors = 0;
    for (const std::vector<uint8_t>& part : drain_all()) {
        const std::vector<Record> all = walk_part(part.data(), part.size());
        anchors += uint32_t(std::count_if(all.begin(), all.end(), [](const Record& record) {
            return record.type == XDIAG_RECORD_TIME_ANCHOR;
        }));
        for (const Record& record : without_library_records(all)) {
            if (record.channel == 78) {
                EXPECT_EQ(record.text(), "handler");
                ++fromHandler;
            } else {
                ASSERT_EQ(record.channel, 79u) << "a record at offset " << record.offset << " is torn";
                EXPECT_TRUE(record.text() == "interrupted" || record.text() == "pair") << record.text();
                ++interrupted;
            }
        }
    }
    EXPECT_EQ(numbered, outer + handlerWritten + anchors) << "the records and the anchor of each part";
    EXPECT_EQ(interrupted, outer);
    EXPECT_EQ(fromHandler, handlerWritten);
    EXPECT_GT(g_handlerCalls.load(), 0u);
    if (inRecorderFile) {
        xdiag_trace_shutdown();
        std::remove(file.c_str());
    }
}

TEST(RecordThreads, SignalHandlerRecordsLeaveTheInterruptedStreamIntact)
{
    signal_handler_records_leave_the_interrupted_stream_intact(false);
}

TEST(RecordThreads, SignalHandlerRecordsLeaveTheInterruptedRecorderFileIntact)
{
    signal_handler_records_leave_the_interrupted_stream_intact(true);
}

// A fork while other threads record: the child's locks are free to take, its records carry its own thread id,
// and it finishes. A child that hangs is ended by its alarm, which fails the test instead of hanging it.
TEST(RecordThreads, ForkedChildRecordsWhileTheParentsThreadsRecord)
{
    ASSERT_GE(xdiag_trace_init(256u << 10, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    xdiag_trace_channel channel{1, 80, 0, 0, 0, "test/forked", "records around a fork"};
    constexpr int kForks = 40;
    constexpr int kRecorders = 4;
    std::atomic<bool> stop{false};
    std::vector<std::thread> recorders;
    for (int t = 0; t < kRecorders; ++t) {
        recorders.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "parent");
                (void)xdiag_traceSetTaskName(0, "recorder");
            }
        });
    }
    int failed = 0;
    for (int i = 0; i < kForks; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            xdiag_traceRecordWithText(&channel, 0xc6, "child");
            const uint32_t self = xdiag_trace_getCurrentThreadId();
            const bool found = xdiag_test::drained_parts_hold_record(0xc6, sizeof "child", self);
            const bool named = xdiag_traceSetTaskName(0, "child") >= 0;
            _exit(found && named && self == uint32_t(getpid()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            // One child that hung is enough to know, and waiting for each one's alarm would take long.
            ++failed;
            break;
        }
    }
    stop = true;
    for (std::thread& recorder : recorders) {
        recorder.join();
    }
    EXPECT_EQ(failed, 0) << "children that hung, crashed or found their record without their own thread id";
}

} // namespace
