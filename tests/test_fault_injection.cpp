// Host failures injected into every operation that can meet one: the status handed back, the state left behind,
// and that no lock stays held. The lock check runs on another thread, since the locks let their owner take them
// again and a lock leaked on the failing thread would not show there. The module tests check the finer points of
// each failure; these cover the paths they leave out and the release of the locks on every path.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_objects.h"
#include "xdiag.h"

using xdiag_test::ByteVector;
using xdiag_test::MemoryStream;

namespace {

constexpr int32_t kInjected = -77;

xdiag_trace_system& sys() { return __xdiag_trace_system; }

xdiag_trace_channel probeChannel = {1, 0, 3, 0, 1, "test/probe", "records of the lock probe"};

// Takes the configuration lock, then the buffer lock twice, then the log-part lock, on a thread of its own. A lock
// left held by the failing call makes it wait for good: then the test fails and the process ends, as nothing can
// release it.
void expect_locks_free(const std::string& after)
{
    std::packaged_task<void()> probe([] {
        (void)xdiag_traceSetTaskName(0, "probe");
        xdiag_traceRecordWithText(&probeChannel, XDIAG_RECORD_MESSAGE, "probe");
        uint32_t size = 0;
        uint8_t* data = nullptr;
        (void)xdiag_trace_getBuffer(&size, &data);
        MemoryStream log;
        uint32_t state = 0;
        (void)xdiag_trace_appendLog(log.get(), &state);
    });
    std::future<void> done = probe.get_future();
    std::thread thread(std::move(probe));
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "a lock is still held after " << after;
        std::fprintf(stderr, "a lock is still held after %s\n", after.c_str());
        std::_Exit(1);
    }
    thread.join();
}

// A library with both locks, a drained buffer of `size` bytes and the probe channel.
void bring_up(uint64_t size = 65536)
{
    ASSERT_GE(xdiag_trace_init(size, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    xdiag_trace_channel* channels[] = {&probeChannel};
    ASSERT_GE(xdiag_trace_registerChannels(1, channels), 0);
    uint32_t partSize = 1;
    uint8_t* data = nullptr;
    while (xdiag_trace_getBuffer(&partSize, &data) >= 0 && partSize != 0) {
    }
}

// ---- Every failing operation releases what it took ----------------------------------------------------------

struct Path {
    const char* name;
    const char* service;
    int32_t skip;
    std::function<int32_t()> operation; // the failing call; its status is checked against `reported`
    bool reported;                      // the injected status comes back; otherwise the call still succeeds
};

// Each path is entered on a library with both locks. `skip` lets the calls that must succeed pass first.
const std::vector<Path>& paths()
{
    static const std::vector<Path> all = {
        {"init_refused_allocation", "memory_alloc", 0, [] { return xdiag_trace_init(1u << 20, nullptr); }, true},
        {"record_call_wait", "mutex_wait", 0,
         [] {
             xdiag_traceRecordWithText(&probeChannel, XDIAG_RECORD_MESSAGE, "dropped");
             return int32_t(0);
         },
         false},
        {"drain_wait", "mutex_wait", 0,
         [] {
             uint32_t size = 0;
             uint8_t* data = nullptr;
             return xdiag_trace_getBuffer(&size, &data);
         },
         true},
        {"init_file_reader", "bufferedStream_new", 0,
         [] {
             MemoryStream file("#E acq/cycle\n");
             return xdiag_trace_processTraceInitFile(file.get());
         },
         true},
        {"init_file_window", "bufferedStream_setWindow", 0,
         [] {
             MemoryStream file("#E acq/cycle\n");
             return xdiag_trace_processTraceInitFile(file.get());
         },
         true},
        {"init_file_read", "stream_read", 2,
         [] {
             MemoryStream file("#E acq/cycle\n#M a message\n#D acq/cycle\n");
             return xdiag_trace_processTraceInitFile(file.get());
         },
         true},
        {"init_file_write", "stream_write", 1,
         [] {
             MemoryStream out;
             return xdiag_trace_saveTraceInitFile(out.get());
         },
         true},
        {"channel_list_vector", "vector", 3,
         [] {
             ByteVector vector;
             return xdiag_trace_writeChannels(vector.get(), "channels", 1);
         },
         true},
        {"task_list_vector", "vector", 2,
         [] {
             ByteVector vector;
             return xdiag_trace_writeTaskInfo(vector.get(), "tasks");
         },
         true},
        {"document_build_vector", "vector", 3,
         [] {
             int32_t size = 0;
             const uint8_t* block = nullptr;
             (void)xdiag_trace_setHostName("stale", "1");
             return xdiag_trace_getSystemInfo(&size, &block);
         },
         true},
        {"document_stream_write", "stream_write", 0,
         [] {
             MemoryStream out;
             return xdiag_trace_writeSystemInfoJSON(out.get());
         },
         true},
        {"subsystem_copy", "memory_alloc", 1, [] { return xdiag_trace_registerSubsystem("name", "/path", 1); },
         true},
        {"log_header_block_write", "stream_write", 14,
         [] {
             MemoryStream out;
             uint32_t state = 0;
             return xdiag_trace_writeLogHeader(out.get(), &state);
         },
         true},
        {"log_save_build", "vector", 0,
         [] {
             (void)xdiag_trace_setSignals("stale");
             MemoryStream out;
             return xdiag_trace_saveLog(out.get());
         },
         true},
        {"log_append_write", "stream_write", 0,
         [] {
             xdiag_traceRecordWithText(&probeChannel, XDIAG_RECORD_MESSAGE, "to be lost");
             MemoryStream out;
             uint32_t state = 1;
             return xdiag_trace_appendLog(out.get(), &state);
         },
         true},
        {"log_append_flush", "stream_flush", 0,
         [] {
             xdiag_traceRecordWithText(&probeChannel, XDIAG_RECORD_MESSAGE, "written, not handed over");
             MemoryStream out;
             uint32_t state = 1;
             return xdiag_trace_appendLog(out.get(), &state);
         },
         true},
        {"log_save_flush", "stream_flush", 0,
         [] {
             MemoryStream out;
             return xdiag_trace_saveLog(out.get());
         },
         true},
        {"console_hook_table", "printfAHooks_init", 0, [] { return xdiag_trace_printf_hook(); }, true},
        {"console_hook_install", "printfASetHooks", 0, [] { return xdiag_trace_printf_hook(); }, true},
    };
    return all;
}

class FailurePath : public ::testing::TestWithParam<size_t> {};

TEST_P(FailurePath, ReportsTheStatusAndLeavesNoLockHeld)
{
    const Path& path = paths()[GetParam()];
    bring_up();
    // Every call of the service fails from the chosen one on, however often the operation retries.
    ASSERT_EQ(xsys_fault_inject(path.service, path.skip, 1000, kInjected), 0);
    const int32_t status = path.operation();
    xsys_fault_clear();
    if (path.reported) {
        EXPECT_EQ(status, kInjected) << path.name;
    } else {
        EXPECT_GE(status, 0) << path.name;
    }
    expect_locks_free(path.name);
}

INSTANTIATE_TEST_SUITE_P(Services, FailurePath, ::testing::Range(size_t(0), paths().size()),
                         [](const auto& info) { return std::string(paths()[info.param].name); });

// ---- Lifecycle --------------------------------------------------------------------------------------------------

TEST(LifecycleFailure, EveryRefusedRequestLeavesTheNoBufferStateWithTheLocksFree)
{
    bring_up(4096);
    xdiag_traceRecordWithText(&probeChannel, XDIAG_RECORD_MESSAGE, "undrained");
    const uint32_t counted = sys().recordCount;
    // 32768, 16384, 8192, 4096, 2048 and 1024 are asked for in turn; the status of the last refusal comes back,
    // and a seventh request would have been granted.
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 0, 6, kInjected), 0);
    EXPECT_EQ(xdiag_trace_init(32768, nullptr), kInjected);
    EXPECT_EQ(sys().active, 0);
    EXPECT_EQ(sys().initialized, 1) << "initialised stays as it was";
    EXPECT_EQ(sys().bufferMemory, nullptr);
    EXPECT_EQ(sys().writeBuffer, nullptr);
    EXPECT_EQ(sys().bufferSize, 0u);
    for (const xdiag_trace_buffer& part : sys().buffers) {
        EXPECT_EQ(part.begin, nullptr);
        EXPECT_EQ(part.cursor, nullptr);
        EXPECT_EQ(part.end, nullptr);
    }
    expect_locks_free("a refused initialisation");
    EXPECT_EQ(sys().recordCount, counted) << "records are dropped in the no-buffer state";
    EXPECT_EQ(xdiag_trace_init(16384, nullptr), 0);
    EXPECT_EQ(sys().bufferSize, 4096u);
}

TEST(LifecycleFailure, WithoutConfigurationLockTheConfigurationRunsUnlocked)
{
    ASSERT_EQ(xsys_fault_inject("mutex_construct", 0, 1, kInjected), 0);
    EXPECT_EQ(xdiag_trace_init(4096, nullptr), kInjected);
    xsys_fault_clear();
    ASSERT_EQ(sys().initialized, 0);
    ASSERT_EQ(sys().active, 1);
    // Every wait would fail now; the operations succeed because they wait for nothing.
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1000, kInjected), 0);
    EXPECT_EQ(xdiag_traceSetTaskName(0, "unlocked"), 0);
    EXPECT_EQ(xdiag_trace_enableChannelsByName("acq/cycle", 1), 0);
    EXPECT_EQ(xdiag_trace_setHostName("host", "1"), 0);
    xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, "recorded");
    xsys_fault_clear();
    const char* name = nullptr;
    EXPECT_EQ(xdiag_trace_getTaskNameById(xdiag_trace_getCurrentThreadId(), &name), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "unlocked");
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 1);
    EXPECT_EQ(sys().recordCount, 4u) << "with the name record of the task and the part's anchor";
    EXPECT_EQ(xdiag_trace_init(4096, nullptr), 0) << "the next initialisation repeats the first-time steps";
    EXPECT_EQ(sys().initialized, 1);
    EXPECT_EQ(sys().channelCount, XDIAG_BUILTIN_CHANNEL_COUNT);
}

TEST(LifecycleFailure, FailedBufferLockConstructionDoesNothingElse)
{
    ASSERT_GE(xdiag_trace_init(4096, nullptr), 0);
    ASSERT_EQ(xsys_fault_inject("mutex_construct", 0, 1, kInjected), 0);
    ASSERT_EQ(xsys_fault_inject("timer_init", 0, 1, -78), 0);
    ASSERT_EQ(xsys_fault_inject("vector", 0, 1, -79), 0);
    EXPECT_EQ(xdiag_trace_ready(), kInjected);
    EXPECT_EQ(sys().ready, 0);
    // Both faults are still armed: ready reached neither the timer nor the vector.
    xsys_timer timer{};
    EXPECT_EQ(xsys_timer_init(&timer, 0), -78);
    xstd_vector8 vector{};
    EXPECT_EQ(xstd_vector8_constructEmpty(&vector), -79);
    xsys_fault_clear();
    expect_locks_free("a failed buffer lock construction");
    EXPECT_GE(xdiag_trace_ready(), 0);
    EXPECT_EQ(sys().ready, 1);
}

// The first document build happens inside ready; its failure is not ready's, and the block stays stale for the
// next request to build.
TEST(LifecycleFailure, FailedFirstDocumentBuildIsIgnored)
{
    struct Case {
        const char* service;
        int32_t skip; // vector: the construction passes; mutex_wait: the buffer lock's wait passes
    };
    for (const Case& c : {Case{"vector", 1}, Case{"mutex_wait", 1}}) {
        ASSERT_GE(xdiag_trace_init(4096, nullptr), 0);
        ASSERT_EQ(xsys_fault_inject(c.service, c.skip, 1000, kInjected), 0);
        EXPECT_GE(xdiag_trace_ready(), 0) << c.service;
        xsys_fault_clear();
        EXPECT_EQ(sys().ready, 1) << c.service;
        EXPECT_EQ(sys().systemInfoValid, 0) << c.service;
        expect_locks_free(std::string("a failed first document build through ") + c.service);
        int32_t size = 0;
        const uint8_t* block = nullptr;
        EXPECT_GE(xdiag_trace_getSystemInfo(&size, &block), 0) << c.service;
        EXPECT_NE(block, nullptr) << c.service;
        ASSERT_EQ(xdiag_trace_shutdown(), 0);
    }
}

// ---- Records ---------------------------------------------------------------------------------------------------

// Record calls take no lock, so a failing lock wait leaves them alone; the drain reports it.
TEST(RecordFailure, FailedBufferLockWaitLeavesRecordsAloneAndTheDrainReportsIt)
{
    bring_up();
    const uint32_t counted = sys().recordCount;
    const uint8_t* cursor = sys().writeBuffer->cursor;
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, kInjected), 0);
    xdiag_traceOperationID(&probeChannel, 1, nullptr, 2);
    EXPECT_EQ(sys().recordCount, counted + 2) << "the record and the anchor of the part it opens";
    EXPECT_GT(sys().writeBuffer->cursor, cursor);
    xsys_fault_clear();

    xdiag_traceRecordWithText(&probeChannel, XDIAG_RECORD_MESSAGE, "kept");
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, kInjected), 0);
    uint32_t size = 1;
    uint8_t* data = reinterpret_cast<uint8_t*>(&size);
    EXPECT_EQ(xdiag_trace_getBuffer(&size, &data), kInjected);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_GE(xdiag_trace_getBuffer(&size, &data), 0);
    EXPECT_NE(size, 0u) << "the failed drain handed nothing out, so the part is still there";
}

// A timeline batch the reservation refuses is dropped like one written while inactive: the block is emptied and
// the batch counted, so the next event still opens the next batch.
TEST(RecordFailure, RefusedTimelineBatchEmptiesTheBlock)
{
    bring_up();
    constexpr size_t kSize = sizeof(xdiag_trace_timeline) + 2 * sizeof(xdiag_trace_timelineSample);
    alignas(xdiag_trace_timeline) uint8_t bytes[kSize] = {};
    xdiag_trace_timeline* timeline = reinterpret_cast<xdiag_trace_timeline*>(bytes);
    timeline->capacity = 2;
    xdiag_traceTimelineStart(&probeChannel, timeline, "refused");
    uint64_t now = 0;
    xdiag_trace_getTime64(&now);
    xdiag_traceTimelineEvent(&probeChannel, timeline, 1, &now);
    xdiag_traceTimelineEvent(&probeChannel, timeline, 2, &now);
    const uint32_t counted = sys().recordCount;
    xdiag_trace_excludeThreads(xdiag_trace_getCurrentThreadId(), 0);
    xdiag_traceTimelineEvent(&probeChannel, timeline, 3, &now);
    xdiag_trace_excludeThreads(0, 0);
    EXPECT_EQ(sys().recordCount, counted) << "the full batch was refused";
    EXPECT_EQ(timeline->count, 1u) << "only the new sample is held";
    EXPECT_EQ(timeline->sequence, 1u) << "the refused batch was counted";
    xdiag_traceTimelineData(&probeChannel, timeline);
    EXPECT_EQ(sys().recordCount, counted + 2) << "the batch and the anchor of the part it opens";
    EXPECT_EQ(timeline->count, 0u);
}

// ---- Trace init file ----------------------------------------------------------------------------------------

TEST(InitFileLineFailure, RefusedInitialisationAndUnplacedMessageArePassedOver)
{
    bring_up(4096);
    xdiag_trAcqCycle.enabled = 0;
    const uint32_t counted = sys().recordCount;
    MemoryStream file("#B 64\n#M not placed: the size line left no buffer\n#E acq/cycle\n");
    // 64 KiB down to 1 KiB: seven requests, all refused.
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 0, 7, kInjected), 0);
    EXPECT_EQ(xdiag_trace_processTraceInitFile(file.get()), 0);
    xsys_fault_clear();
    EXPECT_EQ(sys().active, 0) << "the size line's initialisation failed";
    EXPECT_EQ(sys().recordCount, counted) << "the message found no buffer";
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 1) << "reading went on with the next line";
    expect_locks_free("an init file whose lines failed");
}

// ---- System information ---------------------------------------------------------------------------------------

TEST(SystemInfoFailure, FailedLockWaitChangesNothing)
{
    bring_up();
    ASSERT_GE(xdiag_trace_setHostName("before", "1"), 0);
    ASSERT_GE(xdiag_trace_setSignals("before"), 0);
    int32_t size = 0;
    const uint8_t* block = nullptr;
    ASSERT_GE(xdiag_trace_getSystemInfo(&size, &block), 0);
    ASSERT_EQ(sys().systemInfoValid, 1);

    const std::vector<std::pair<const char*, std::function<int32_t()>>> operations = {
        {"setHostName", [] { return xdiag_trace_setHostName("after", "2"); }},
        {"setSignals", [] { return xdiag_trace_setSignals("after"); }},
        {"setSignals too long", [] { return xdiag_trace_setSignals(std::string(300, 'x').c_str()); }},
        {"registerSubsystem", [] { return xdiag_trace_registerSubsystem("after", "/after", 0); }},
        {"saveSystemInfo", [] { return xdiag_trace_saveSystemInfo(); }},
    };
    for (const auto& [name, operation] : operations) {
        ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, kInjected), 0);
        EXPECT_EQ(operation(), kInjected) << name;
        xsys_fault_clear();
        EXPECT_STREQ(sys().hostName, "before") << name;
        EXPECT_STREQ(sys().hostVersion, "1") << name;
        EXPECT_STREQ(sys().signals, "before") << name;
        EXPECT_EQ(sys().subsystemCount, 0) << name;
        EXPECT_EQ(sys().systemInfoValid, 1) << name;
        EXPECT_EQ(sys().systemInfoData, block) << name;
    }
    expect_locks_free("failed configuration waits");
}

} // namespace
