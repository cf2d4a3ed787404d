// Lifecycle: buffer builds, the 1024-byte rules, refused allocations, first-time registration, ready and
// shutdown, stack range and the clock.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "xdiag.h"

namespace {

// The sanitizers' allocators may write a block over when they hand it out, whatever the library does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorClears = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature, GCC through the macros tested first. The
// feature test is nested because a compiler without __has_feature could not parse the call within
// the same condition.
constexpr bool kAllocatorClears = true;
#else
constexpr bool kAllocatorClears = false;
#endif
#else
constexpr bool kAllocatorClears = false;
#endif

// Gives the tests the library's one global state by reference, so they can both check it and set
// fields directly.
xdiag_trace_system& sys() { return __xdiag_trace_system; }

// Checks a freshly built buffer: four parts of partSize bytes lying back to back, with nothing
// written in them. With partSize 256 they begin at base, base + 256, base + 512 and base + 768.
void expect_parts_of(uint64_t partSize, const uint8_t* base)
{
    EXPECT_EQ(sys().bufferSize, partSize);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sys().buffers[i].begin, base + i * partSize) << "part " << i;
        EXPECT_EQ(sys().buffers[i].cursor, sys().buffers[i].begin);
        EXPECT_EQ(sys().buffers[i].end, sys().buffers[i].begin + partSize);
    }
    EXPECT_EQ(sys().writeBuffer, &sys().buffers[0]);
    EXPECT_EQ(sys().readIndex, -1);
    EXPECT_EQ(sys().bufferCount, 4u);
}

TEST(Init, FirstInitialisationBuildsMinimumBufferAndRegistersBuiltins)
{
    // A size of 0 is raised to the minimum of 1024 bytes, which makes four parts of 256.
    ASSERT_EQ(xdiag_trace_init(0, nullptr), 0);
    expect_parts_of(256, static_cast<uint8_t*>(sys().bufferMemory));
    uint64_t total = 0;
    EXPECT_EQ(xdiag_trace_getBufferSize(&total), 0);
    EXPECT_EQ(total, 1024u);
    EXPECT_EQ(sys().initialized, 1);
    EXPECT_EQ(sys().active, 1);
    // The counter already stands at 1 before the test has recorded anything. Later tests count on
    // from there.
    EXPECT_EQ(sys().recordCount, 1u);
    EXPECT_EQ(sys().stackRangeCount, 16u);
    EXPECT_EQ(sys().stackRangeLimit, 256u);
    ASSERT_EQ(sys().channelCount, 101);
    for (int i = 0; i < 101; ++i) {
        // Ids are the table index plus one, so the builtins hold 1 to 101 and none of them has id
        // 0.
        EXPECT_EQ(sys().channels[i]->id, i + 1);
    }
    EXPECT_EQ(sys().channels[0], &xdiag_trAcqCycle);
    EXPECT_EQ(sys().channels[100], &xdiag_trTestTiming);
}

TEST(Init, SizesAreQuarteredToMultiplesOfFour)
{
    // The part size is size / 16 * 4 in whole numbers: 1030 / 16 is 64, giving 256, and 8207 / 16
    // is 512, giving 2048.
    ASSERT_EQ(xdiag_trace_init(1030, nullptr), 0);
    EXPECT_EQ(sys().bufferSize, 256u);
    ASSERT_EQ(xdiag_trace_init(4096 + 4 * 1024 + 15, nullptr), 0);
    EXPECT_EQ(sys().bufferSize, 2048u);
}

long faults_of_this_thread()
{
    // RUSAGE_THREAD counts the calling thread alone, so faults of other threads don't disturb the
    // limits. ru_minflt counts the faults served without disk input.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

bool buffer_is_zero()
{
    // The parts lie back to back, so one range from the first begin to the last end covers the
    // whole buffer.
    const uint8_t* const begin = sys().buffers[0].begin;
    const uint8_t* const end = sys().buffers[XDIAG_BUFFER_PARTS - 1].end;
    return std::all_of(begin, end, [](uint8_t byte) { return byte == 0; });
}

// Records over every page of the buffer, around it more than once.
void record_over_the_buffer()
{
    const std::string text(200, 'x');
    // Counts the text alone, at 200 bytes a record, to fill the four parts twice; the record
    // headers come on top. For parts of 16 MiB this is 134217728 / 200 = 671088 records.
    const uint64_t records = 2 * XDIAG_BUFFER_PARTS * sys().bufferSize / text.size();
    for (uint64_t i = 0; i < records; ++i) {
        xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, text.c_str());
    }
}

// A fresh buffer's pages are made present when it is built, so a record never waits for a page fault in its call;
// a rebuild to a size the block holds keeps the block, clears what the records reached and gives the rest back,
// so init files that change the size again and again stay cheap. Caller memory is still cleared.
TEST(Init, RecordsTakeNoPageFaultAndRebuildsWithinTheBlockTouchFewPages)
{
    if (kAllocatorClears) {
        GTEST_SKIP() << "this build's allocator clears blocks itself, and its shadow memory takes faults of its own";
    }
    constexpr uint64_t kSize = uint64_t(64) << 20;
    // With pages of 4096 bytes, 64 MiB are 16384 pages. The limit of kPages / 8 below is therefore
    // 2048 faults, far fewer than touching the whole block again would take.
    constexpr long kPages = long(kSize / 4096);
    ASSERT_GE(xdiag_trace_init(kSize, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    // Runs the record path once before counting, so that faults of its first use don't count
    // against the buffer.
    xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, "warm");
    const long beforeRecords = faults_of_this_thread();
    record_over_the_buffer();
    EXPECT_LT(faults_of_this_thread() - beforeRecords, 16);
    // Shows that records were really written; without this, a library that dropped them would pass
    // the fault limit too.
    ASSERT_NE(sys().buffers[0].cursor, sys().buffers[0].begin);

    // Shrinks to 56 MiB and then grows back to 64 MiB. Both steps are far more than 1 KiB, so each
    // one is a real rebuild.
    for (uint64_t size : {kSize - (uint64_t(8) << 20), kSize}) {
        const void* const block = sys().bufferMemory;
        const long before = faults_of_this_thread();
        ASSERT_GE(xdiag_trace_init(size, nullptr), 0);
        // Growing back into the pages given back faults those in, and no more.
        EXPECT_LT(faults_of_this_thread() - before, kPages / 8) << size;
        EXPECT_EQ(sys().bufferMemory, block) << size;
        EXPECT_TRUE(buffer_is_zero()) << size;
        // Dirties the buffer again, so that the zero check of the next size has something to find
        // if the clearing is left out.
        for (int i = 0; i < 100; ++i) {
            xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, "between the sizes");
        }
    }
    // Filled with a nonzero byte, so zeros afterwards can only come from the initialisation.
    std::vector<uint8_t> memory(4096, 0xab);
    ASSERT_GE(xdiag_trace_init(uint32_t(memory.size()), memory.data()), 0);
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 0), long(memory.size()));
}

TEST(Init, SmallSizeIgnoresCallerMemory)
{
    // A size of 500 is raised to 1024 bytes, which these 512 could not hold, so the library has to
    // allocate a block of its own.
    alignas(16) static uint8_t memory[512];
    ASSERT_EQ(xdiag_trace_init(500, memory), 0);
    ASSERT_NE(sys().bufferMemory, nullptr);
    EXPECT_NE(sys().buffers[0].begin, memory);
    expect_parts_of(256, static_cast<uint8_t*>(sys().bufferMemory));
}

// One repeated initialisation on top of a 4096-byte buffer; rebuilds says whether that buffer has
// to be replaced.
struct RepeatCase {
    uint64_t size;
    bool callerMemory;
    bool rebuilds;
};

// Printed by its fields: gtest would otherwise dump the bytes, padding included, which memcheck rightly flags.
void PrintTo(const RepeatCase& c, std::ostream* out)
{
    *out << c.size << (c.callerMemory ? " caller memory" : "") << (c.rebuilds ? " rebuilds" : "");
}

class RepeatedInit : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatedInit, RebuildsOnlyOutsideTheKibibyteRule)
{
    const RepeatCase c = GetParam();
    ASSERT_EQ(xdiag_trace_init(4096, nullptr), 0);
    // Moves the cursor off the start of the part. Without a record, a kept buffer and a rebuilt
    // one of the same size would look alike.
    xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, "kept?");
    uint8_t* const oldCursor = sys().buffers[0].cursor;
    alignas(16) static uint8_t memory[8192];
    EXPECT_EQ(xdiag_trace_init(c.size, c.callerMemory ? memory : nullptr), 0);
    EXPECT_EQ(sys().active, 1);
    if (c.rebuilds) {
        EXPECT_EQ(sys().buffers[0].cursor, sys().buffers[0].begin) << "undrained records are dropped";
        EXPECT_EQ(sys().bufferSize, (c.size / 16) * 4);
        if (c.callerMemory) {
            EXPECT_EQ(sys().buffers[0].begin, memory);
            // A null bufferMemory marks memory that belongs to the caller; for its own block the
            // library keeps the pointer here.
            EXPECT_EQ(sys().bufferMemory, nullptr);
        }
    } else {
        EXPECT_EQ(sys().buffers[0].cursor, oldCursor);
        EXPECT_EQ(sys().bufferSize, 1024u);
    }
    EXPECT_EQ(sys().recordCount, 3u) << "a repeated initialisation keeps the record counter (a record and its anchor)";
}

// Without caller memory, a size less than 1024 away from the present 4096 keeps the buffer: 3073
// is 1023 away and keeps it, while 3072 and 5120 are exactly 1024 away and rebuild. Caller memory
// rebuilds even at the same size.
INSTANTIATE_TEST_SUITE_P(Sizes, RepeatedInit,
                         ::testing::Values(RepeatCase{5000, false, false}, RepeatCase{4096, false, false},
                                           RepeatCase{3073, false, false}, RepeatCase{5120, false, true},
                                           RepeatCase{3072, false, true}, RepeatCase{4096, true, true}),
                         [](const auto& info) {
                             // Test names within a suite have to be unique, and 4096 occurs twice,
                             // so the suffix tells the two apart.
                             return std::to_string(info.param.size) + (info.param.callerMemory ? "_memory" : "");
                         });

TEST(Init, RefusedAllocationIsHalvedUntilGranted)
{
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 0, 1, XSYS_E_NOMEMORY), 0);
    EXPECT_GE(xdiag_trace_init(1048576, nullptr), 0);
    // One refusal halves 1048576 to 524288, and a quarter of that is 131072.
    EXPECT_EQ(sys().bufferSize, 131072u);
    EXPECT_EQ(sys().active, 1);
}

class RefusedAllocation : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RefusedAllocation, LeavesTheNoBufferState)
{
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 0, 1, XSYS_E_NOMEMORY), 0);
    EXPECT_EQ(xdiag_trace_init(GetParam(), nullptr), XSYS_E_NOMEMORY);
    EXPECT_EQ(sys().active, 0);
    EXPECT_EQ(sys().initialized, 0);
    EXPECT_EQ(sys().writeBuffer, nullptr);
    EXPECT_EQ(sys().bufferMemory, nullptr);
    EXPECT_EQ(sys().bufferSize, 0u);
    EXPECT_EQ(sys().channelCount, 0) << "a failed first initialisation registers nothing";
    // Recording without a buffer has to return quietly; the test gets past this line only if it
    // does.
    xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, "dropped");
    EXPECT_EQ(xdiag_trace_init(GetParam(), nullptr), 0) << "the next call allocates afresh";
    EXPECT_EQ(sys().channelCount, 101);
}

// Half of either size, 750 or 512, is below the 1024-byte minimum, so there is no smaller size to
// try and the error is returned.
INSTANTIATE_TEST_SUITE_P(TooSmallToHalve, RefusedAllocation, ::testing::Values(1500u, 1024u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(Init, RefusedRebuildKeepsTheLibraryInitialisedWithoutBuffer)
{
    ASSERT_EQ(xdiag_trace_init(4096, nullptr), 0);
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 0, 1, XSYS_E_NOMEMORY), 0);
    // 1024 is 3072 away from the present total, so this is a rebuild. The old buffer is gone by
    // the time the allocation is refused, which leaves the library initialised but inactive.
    EXPECT_EQ(xdiag_trace_init(1024, nullptr), XSYS_E_NOMEMORY);
    EXPECT_EQ(sys().initialized, 1);
    EXPECT_EQ(sys().active, 0);
    // Both outputs start out nonzero, so the checks show that the call overwrites them and doesn't
    // merely return 0.
    uint32_t size = 1;
    uint8_t* data = reinterpret_cast<uint8_t*>(&size);
    EXPECT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(xdiag_trace_init(1024, nullptr), 0) << "no size lies within 1 KiB of a total of 0";
    EXPECT_EQ(sys().active, 1);
}

TEST(Init, FailedConfigurationLockLeavesBufferWithoutInitialisation)
{
    // The buffer is built before this lock is constructed, so the failure leaves active at 1 and
    // initialized at 0. Code that needs a finished initialisation has to test initialized, as
    // getBuffer does.
    ASSERT_EQ(xsys_fault_inject("mutex_construct", 0, 1, XSYS_E_FAILED), 0);
    EXPECT_EQ(xdiag_trace_init(2048, nullptr), XSYS_E_FAILED);
    EXPECT_EQ(sys().initialized, 0);
    EXPECT_EQ(sys().active, 1);
    uint32_t size = 0;
    uint8_t* data = nullptr;
    EXPECT_EQ(xdiag_trace_getBuffer(&size, &data), XDIAG_E_NOT_INITIALIZED);
    ASSERT_NE(sys().bufferMemory, nullptr) << "the block it holds is released by the next call, not leaked";
    EXPECT_EQ(xdiag_trace_init(2048, nullptr), 0) << "the first-time steps run again";
    EXPECT_EQ(sys().initialized, 1);
    EXPECT_EQ(sys().channelCount, 101);
}

TEST(Init, EnableAllChannelsSwitchesEveryBuiltinOn)
{
    // Set before the call, because the first initialisation is what registers the builtins and
    // applies the switch to them.
    sys().enableAllChannels = 1;
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    for (int i = 0; i < sys().channelCount; ++i) {
        EXPECT_EQ(sys().channels[i]->enabled, 1) << sys().channels[i]->name;
    }
}

TEST(Ready, SecondCallChangesNothing)
{
    // No initialisation comes first: ready does not depend on a buffer.
    ASSERT_EQ(xdiag_trace_ready(), 0);
    EXPECT_EQ(sys().ready, 1);
    EXPECT_EQ(xdiag_trace_ready(), 0);
    EXPECT_EQ(sys().ready, 1);
}

class ReadyFailure : public ::testing::TestWithParam<const char*> {};

// The parameter names the host call that fails. Whichever it is, its error code is returned, ready
// stays 0, and a second call has to complete from what the failed one left behind.
TEST_P(ReadyFailure, LeavesReadyUnsetAndCanBeRetried)
{
    ASSERT_EQ(xsys_fault_inject(GetParam(), 0, 1, XSYS_E_FAILED), 0);
    EXPECT_EQ(xdiag_trace_ready(), XSYS_E_FAILED);
    EXPECT_EQ(sys().ready, 0);
    EXPECT_GE(xdiag_trace_ready(), 0);
    EXPECT_EQ(sys().ready, 1);
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0) << "the buffer lock is free again";
}

INSTANTIATE_TEST_SUITE_P(HostCalls, ReadyFailure,
                         ::testing::Values("mutex_construct", "timer_init", "timer_getTicks", "vector"));

TEST(Shutdown, OnLoadedLibraryDoesNothing)
{
    // Shutdown returns 0 before any initialisation as well as when repeated after one.
    EXPECT_EQ(xdiag_trace_shutdown(), 0);
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    EXPECT_EQ(xdiag_trace_shutdown(), 0);
    EXPECT_EQ(xdiag_trace_shutdown(), 0);
    EXPECT_EQ(sys().initialized, 0);
}

TEST(Shutdown, RestartRegistersAnewAndKeepsWhatShutdownKeeps)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    ASSERT_EQ(xdiag_trace_ready(), 0);
    xdiag_trace_channel extra = {0, 0, 3, 2, 0, "extra/one", "an extra channel"};
    // Put into the table by hand, which makes 102 entries. The table points at this local
    // variable, so it has to live until the later initialisation builds the registry anew.
    sys().channels[sys().channelCount++] = &extra;
    std::strcpy(sys().hostName, "host");
    sys().tasks[0].threadId = 77;
    sys().taskCount = 1;
    xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, "a");
    ASSERT_EQ(xdiag_trace_shutdown(), 0);
    EXPECT_EQ(sys().ready, 0);
    EXPECT_EQ(sys().active, 0);
    EXPECT_EQ(sys().writeBuffer, nullptr);
    EXPECT_EQ(sys().channelCount, 102) << "the registry stays until the next initialisation";

    // Here ready comes before init, the reverse of the first start; both orders have to work.
    ASSERT_EQ(xdiag_trace_ready(), 0);
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    EXPECT_EQ(sys().channelCount, 101);
    EXPECT_EQ(xdiag_trTestTiming.id, 101);
    // A restart sets the counter back to 1, unlike a repeated initialisation without a shutdown,
    // which lets it run on.
    EXPECT_EQ(sys().recordCount, 1u);
    EXPECT_STREQ(sys().hostName, "host");
    EXPECT_EQ(sys().taskCount, 1);
    EXPECT_EQ(sys().tasks[0].threadId, 77u);
}

struct StackCase {
    uint32_t limit, count, expectLimit, expectCount;
};

TEST(StackRange, OutOfRangeValuesKeepTheOldOnes)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    // The rows build on one another, so their order matters. 10000 and 0 are refused and leave the
    // presets 256 and 16; 0 and 64 are taken; then 9999 is taken while 65 is refused and leaves
    // the 64 of the row before. Limits thus run from 0 to 9999 and counts from 1 to 64.
    const StackCase cases[] = {{10000, 0, 256, 16}, {0, 64, 0, 64}, {9999, 65, 9999, 64}, {5, 1, 5, 1}};
    for (const StackCase& c : cases) {
        // The call returns 0 even when it ignores a value, and it takes the addresses in either
        // case.
        EXPECT_EQ(xdiag_trace_setStackRange(0x1000, 0x2000, c.limit, c.count), 0);
        EXPECT_EQ(sys().stackRangeLimit, c.expectLimit) << c.limit;
        EXPECT_EQ(sys().stackRangeCount, c.expectCount) << c.count;
        EXPECT_EQ(sys().stackRangeBegin, 0x1000u);
        EXPECT_EQ(sys().stackRangeEnd, 0x2000u);
    }
}

TEST(Clock, RateIsMeasuredOnceAndTimeNeverGoesBack)
{
    uint64_t first = 0, second = 0;
    xdiag_trace_getTicksPerSecond(&first);
    xdiag_trace_getTicksPerSecond(&second);
    // Two separate measurements would hardly agree to the tick, so equal values show that the
    // second call reuses the first result.
    EXPECT_EQ(first, second);
    EXPECT_GT(first, 1000000u) << "a nanosecond counter measures far more than the preset";
    EXPECT_LT(first, uint64_t(1) << 31) << "the document prints the rate as a 32-bit number";
    uint64_t a = 0, b = 0;
    xdiag_trace_getTime64(&a);
    xdiag_trace_getTime64(&b);
    // Two reads close together may give the same tick, so equality is allowed.
    EXPECT_LE(a, b);
    EXPECT_NE(xdiag_trace_getCurrentThreadId(), 0u);
    // Null arguments have to be accepted; there is no result to check beyond the call returning.
    xdiag_traceTaskSwitch(nullptr, nullptr);
}

// The calibration raises the calling thread for its second of sleep and puts back exactly the nice value the
// thread had, although several nice values share one step of the host's priority scale. Every case runs in a
// process of its own, so the calibration runs in each, on a thread that has set its nice value first.
class ClockCalibration : public ::testing::TestWithParam<int> {};

TEST_P(ClockCalibration, RestoresTheCallersExactNiceValue)
{
    const int nice = GetParam();
    bool lowered = true;
    int after = 0;
    // On Linux a nice value belongs to a single thread, so a thread of its own keeps the changes
    // away from the one running the test.
    std::thread([&] {
        const id_t self = id_t(xdiag_trace_getCurrentThreadId());
        // Tries whether the process may lower a nice value at all, before the value under test is
        // set. Raising it again afterwards needs no privilege.
        lowered = setpriority(PRIO_PROCESS, self, -1) == 0;
        ASSERT_EQ(setpriority(PRIO_PROCESS, self, nice), 0);
        uint64_t rate = 0;
        xdiag_trace_getTicksPerSecond(&rate);
        after = getpriority(PRIO_PROCESS, self);
    }).join();
    if (!lowered) {
        // The skip returns from the function it stands in, so it has to be here in the test body
        // and not inside the thread.
        GTEST_SKIP() << "this process may not lower a nice value, so the calibration raises nothing";
    }
    EXPECT_EQ(after, nice);
}

INSTANTIATE_TEST_SUITE_P(NiceValues, ClockCalibration, ::testing::Values(19, 10, 1));

TEST(Version, MatchesTheHeader)
{
    // Compares the version compiled into the library with the one in the header this test was
    // built against.
    EXPECT_EQ(xdiag_trace_getVersion(), XDIAG_VERSION_NUMBER);
}

} // namespace
