// The record path as the fast paths left it: a burst of every record call allocates nothing (malloc and its
// relatives are interposed in this binary and counted), record timestamps come from the same counter as
// xdiag_trace_getTime64 and timeline start times, and a forked child's records carry its own thread id.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_walker.h"
#include "xdiag.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XDIAG_TEST_COUNTS_ALLOCATIONS 0
#else
#define XDIAG_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace {

// Set on each thread only while it runs the burst, so the harness's own allocations (making and ending threads)
// are not counted.
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

// Out of line, so a debugger can stop at every allocation that is counted.
__attribute__((noinline)) void allocation_counted() noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void count_call() noexcept
{
    if (t_counting) {
        allocation_counted();
    }
}

} // namespace

#if XDIAG_TEST_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

void* malloc(size_t size)
{
    count_call();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    count_call();
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size)
{
    count_call();
    return __libc_realloc(block, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    count_call();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size)
{
    count_call();
    *block = __libc_memalign(alignment, size);
    return *block != nullptr ? 0 : 12;
}
void free(void* block)
{
    if (block != nullptr) {
        count_call();
    }
    __libc_free(block);
}
} // extern "C"
#endif

namespace {

using xdiag_test::drain_all;
using xdiag_test::walk_part;

xdiag_trace_channel g_channel{1, 0, 0, 0, 0, "test/recordPath", "records of the record-path tests"};

class RecordPath : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
        ASSERT_GE(xdiag_trace_ready(), 0);
        xdiag_trace_channel* const channels[] = {&g_channel};
        ASSERT_GE(xdiag_trace_registerChannels(1, channels), 0);
        ASSERT_NE(g_channel.id, 0);
        g_channel.enabled = 1;
    }
    void SetUp() override { drain_all(); }
};

void printf_record(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    xdiag_traceVPrintf_impl(&g_channel, format, arguments);
    va_end(arguments);
}

// One of every record call, with small arguments the way emitting code passes them.
void every_record_call(int round, xdiag_trace_timeline* timeline)
{
    const uint32_t value = uint32_t(round);
    const uint64_t object = 0x1234;
    const xdiag_trace_field fields[2] = {{4, 0x04, &value}, {3, 0x61, "ab"}};
    xdiag_traceRecordWithText(&g_channel, XDIAG_RECORD_MESSAGE, "frame 0042 ready");
    xdiag_traceRecordDataWithText(&g_channel, 0x40, &value, sizeof value, "data");
    xdiag_traceMessageArgs(&g_channel, "grab", 2, fields);
    printf_record("frame %d ready", round);
    xdiag_traceOperation(&g_channel, 3, &object, &fields[0], &fields[1]);
    xdiag_traceOperationID(&g_channel, 7, &object, value);
    xdiag_traceOperationName(&g_channel, 8, nullptr, "open", "camera");
    xdiag_traceVariable(&g_channel, "exposure", 0x04, sizeof value, &value);
    xdiag_traceVariableString8(&g_channel, "mode", "continuous");
    xdiag_traceAllocateFree(&g_channel, 0x41, 1, 0x1000, 64, 0);
    xdiag_traceIpData(&g_channel, 1, 2, round & 1, 0x61, 5, 5, "hello");
    uint64_t now;
    xdiag_trace_getTime64(&now);
    xdiag_traceTimelineEvent(&g_channel, timeline, round, &now);
    if (round % 16 == 0) {
        xdiag_traceTimelineData(&g_channel, timeline);
    }
}

// A timeline block with room for 64 samples behind its head.
struct TimelineBlock {
    alignas(xdiag_trace_timeline) uint8_t bytes[sizeof(xdiag_trace_timeline) + 64 * sizeof(xdiag_trace_timelineSample)];
    xdiag_trace_timeline& head() { return *reinterpret_cast<xdiag_trace_timeline*>(bytes); }
};

TEST_F(RecordPath, ABurstOfEveryRecordCallAllocatesNothing)
{
#if !XDIAG_TEST_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#endif
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<TimelineBlock> blocks(kThreads + 1);
    for (TimelineBlock& block : blocks) {
        block = TimelineBlock{};
        block.head().capacity = 64;
        xdiag_traceTimelineStart(&g_channel, &block.head(), "burst");
    }
    // The drain and every thread's first records are part of the burst.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            t_counting = true;
            for (int i = 0; i < kRounds; ++i) {
                every_record_call(i, &blocks[t].head());
            }
            t_counting = false;
        });
    }
    const uint32_t before = __xdiag_trace_system.recordCount;
    uint64_t droppedBefore = 0;
    xdiag_trace_getNestedDropCount(&droppedBefore);
    go = true;
    t_counting = true;
    uint32_t size = 0;
    uint8_t* data = nullptr;
    for (int i = 0; i < kRounds; ++i) {
        every_record_call(i, &blocks[kThreads].head());
        if (i % 100 == 0) {
            xdiag_trace_getBuffer(&size, &data);
        }
    }
    t_counting = false;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_allocations.load(), 0);
    // A writer held up inside its record (valgrind runs one thread at a time) can leave no part free: such records
    // are dropped and counted.
    uint64_t droppedAfter = 0;
    xdiag_trace_getNestedDropCount(&droppedAfter);
    EXPECT_GT(uint64_t(__xdiag_trace_system.recordCount - before) + (droppedAfter - droppedBefore),
              uint64_t(kRounds * (kThreads + 1) * 11))
        << "the burst was recorded, or dropped and counted";
}

// Nothing has read the counter yet in this process (no xdiag_trace_ready, so no calibration): the first record
// makes the choice of counter source, and that must not allocate either.
TEST(FirstRecord, ChoosingTheCounterInsideTheFirstRecordAllocatesNothing)
{
#if !XDIAG_TEST_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#endif
    ASSERT_GE(xdiag_trace_init(1u << 16, nullptr), 0);
    xdiag_trace_channel channel{1, 7, 0, 0, 0, "test/first", "first record"};
    const uint32_t before = __xdiag_trace_system.recordCount;
    t_counting = true;
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "first");
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(__xdiag_trace_system.recordCount, before + 2) << "the record was written, behind the part's anchor";
}

// Readings of xdiag_trace_getTime64 taken around each record bracket the record's full timestamp (upper half
// from the time-sync record before it, lower half from its header): one counter for both.
TEST_F(RecordPath, RecordTimestampsAgreeWithTheLibrarysClock)
{
    constexpr int kRecords = 2000;
    std::vector<uint64_t> before(kRecords), after(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        xdiag_trace_getTime64(&before[i]);
        xdiag_traceRecordWithText(&g_channel, XDIAG_RECORD_MESSAGE, "tick");
        xdiag_trace_getTime64(&after[i]);
    }
    int seen = 0;
    uint64_t high = 0;
    bool synced = false;
    for (const std::vector<uint8_t>& part : drain_all()) {
        const std::vector<xdiag_test::Record> records = walk_part(part.data(), part.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const xdiag_test::Record& record = records[i];
            if (record.type == XDIAG_RECORD_TIMESYNC) {
                high = uint64_t(record.thread) << 32;
                synced = true;
                continue;
            }
            ASSERT_TRUE(synced) << "every record follows a time-sync record";
            if (record.type == XDIAG_RECORD_TIME_ANCHOR) {
                xdiag_test::expect_anchor_behind(record, records[i - 1]);
                continue;
            }
            ASSERT_LT(seen, kRecords);
            const uint64_t stamp = high | record.time;
            EXPECT_LE(before[seen], stamp) << "record " << seen;
            EXPECT_LE(stamp, after[seen]) << "record " << seen;
            ++seen;
        }
    }
    EXPECT_EQ(seen, kRecords);

    uint64_t first, last;
    xdiag_trace_timeline timeline{};
    xdiag_trace_getTime64(&first);
    xdiag_traceTimelineStart(&g_channel, &timeline, "clock");
    xdiag_trace_getTime64(&last);
    EXPECT_LE(first, timeline.startTime);
    EXPECT_LE(timeline.startTime, last);
    const uint64_t host = xsys_counter_read();
    EXPECT_LE(last, host) << "the host's counter is the same clock";

    uint64_t rate = 0;
    xdiag_trace_getTicksPerSecond(&rate);
    EXPECT_GT(rate, 1000000u);
    EXPECT_LT(rate, uint64_t{1} << 31) << "the document prints the rate as a 32-bit number";
}

// A forked child runs on a new thread id: both the record path's and the lock's cached copies must follow, and so
// must the process id that the anchor of the child's part carries.
TEST_F(RecordPath, ForkedChildRecordsCarryTheChildsThreadAndProcessIds)
{
    xdiag_traceRecordWithText(&g_channel, XDIAG_RECORD_MESSAGE, "parent");
    drain_all();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uint32_t self = uint32_t(syscall(SYS_gettid));
        xdiag_traceRecordWithText(&g_channel, XDIAG_RECORD_MESSAGE, "child");
        uint32_t size = 0;
        uint8_t* data = nullptr;
        xdiag_trace_getBuffer(&size, &data);
        int status = 2;
        bool anchored = false;
        for (size_t at = 0; data != nullptr && at + 16 <= size;) {
            uint32_t word[4];
            std::memcpy(word, data + at, sizeof word);
            if ((word[0] >> 16) == XDIAG_RECORD_TIME_ANCHOR && at + 36 <= size) {
                uint32_t process = 0;
                std::memcpy(&process, data + at + 32, sizeof process);
                anchored = process == uint32_t(getpid());
            }
            if ((word[0] >> 16) == XDIAG_RECORD_MESSAGE) {
                status = word[2] != self ? 1 : anchored ? 0 : 3;
            }
            at += ((word[0] & XDIAG_RECORD_SIZE_MASK) + 4 + 3) & ~size_t(3);
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child's record carried the parent's thread id; 2: no record; "
                                         "3: the anchor in front of it did not name the child's process";
}

} // namespace
