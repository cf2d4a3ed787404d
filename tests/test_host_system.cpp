// Memory, counter, timer, sleep, thread ids, thread priorities and the cleanup stack.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdint.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xsys.h"

namespace {

TEST(HostMemory, BlocksAreAlignedUsableAndFreedToNull)
{
    // The sizes cover zero, odd and small requests that would expose poor alignment, and one of 1
    // MiB. Even a request for 0 bytes must return a non-null block.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{16}, size_t{1000}, size_t{1} << 20}) {
        void* block = nullptr;
        ASSERT_EQ(xsys_memory_alloc_internal(size, &block), 0) << size;
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        ASSERT_EQ(xsys_memory_fill(0xab, size, block), 0);
        // For size 0 the index size - 1 would wrap around to the largest size_t, so there is no
        // last byte to check.
        if (size > 0) {
            EXPECT_EQ(static_cast<uint8_t*>(block)[size - 1], 0xab);
        }
        // Takes the address of the pointer, not the block itself, so that it can also clear the
        // caller's variable.
        ASSERT_EQ(xsys_memory_free_internal(&block), 0);
        EXPECT_EQ(block, nullptr);
    }
    void* none = nullptr;
    EXPECT_EQ(xsys_memory_free_internal(&none), 0);
    EXPECT_EQ(xsys_memory_free_internal(nullptr), XSYS_E_INVALID);
    EXPECT_EQ(xsys_memory_fill(0, 0, nullptr), 0);
    EXPECT_EQ(xsys_memory_fill(0, 1, nullptr), XSYS_E_INVALID);
}

TEST(HostMemory, RefusedBlockIsNullWithNoMemory)
{
    // The variable's own address serves as a convenient non-null start, so the null after the
    // refusal must have been written by the call.
    void* block = &block;
    EXPECT_EQ(xsys_memory_alloc_internal(SIZE_MAX / 2, &block), XSYS_E_NOMEMORY);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(xsys_memory_alloc_internal(8, nullptr), XSYS_E_INVALID);
}

// True when each of the size bytes is 0, and so also for a size of 0.
bool all_zero(const void* block, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    return std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; });
}

// A zeroed block given back is handed out again for a request it holds, still zero, also past a shrink that gave
// its tail back; a larger request, a refused one, or a block not handed out by the zeroed allocation frees it.
TEST(HostMemory, ZeroedBlockGivenBackIsHandedOutAgainForWhatItHolds)
{
    constexpr size_t kSize = size_t(8) << 20;
    void* block = nullptr;
    ASSERT_EQ(xsys_memory_allocZeroed_internal(kSize, &block), 0);
    ASSERT_EQ(xsys_memory_populateZeroed_internal(block, kSize), 0);
    EXPECT_TRUE(all_zero(block, kSize));
    // Kept only to compare addresses: getting the same one back shows that the block was reused
    // and not allocated afresh.
    void* const first = block;
    // The first round asks for 2 MiB of the 8 MiB given back, the second for all 8 MiB again. The
    // second succeeds at the same address only if the block's full size is remembered, not the
    // size last requested.
    for (size_t size : {kSize / 4, kSize}) {
        ASSERT_EQ(xsys_memory_freeZeroed_internal(&block), 0);
        EXPECT_EQ(block, nullptr);
        ASSERT_EQ(xsys_memory_allocZeroed_internal(size, &block), 0);
        EXPECT_EQ(block, first) << size;
        ASSERT_EQ(xsys_memory_populateZeroed_internal(block, size), 0);
        EXPECT_TRUE(all_zero(block, size)) << size;
    }
    ASSERT_EQ(xsys_memory_freeZeroed_internal(&block), 0);
    // One page of 4096 bytes more than the block holds, so it cannot be reused. The address is not
    // checked, since a fresh block may land anywhere.
    ASSERT_EQ(xsys_memory_allocZeroed_internal(kSize + 4096, &block), 0);
    EXPECT_TRUE(all_zero(block, kSize + 4096));
    ASSERT_EQ(xsys_memory_freeZeroed_internal(&block), 0);
    // The block just given back could hold 16 bytes, yet the injected failure must still be
    // reported.
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 0, 1, XSYS_E_NOMEMORY), 0);
    EXPECT_EQ(xsys_memory_allocZeroed_internal(16, &block), XSYS_E_NOMEMORY);
    EXPECT_EQ(block, nullptr);

    // This block comes from the ordinary allocation. The zeroed free must accept it as well and
    // clear the pointer.
    void* plain = nullptr;
    ASSERT_EQ(xsys_memory_alloc_internal(64, &plain), 0);
    std::memset(plain, 0, 64);
    EXPECT_EQ(xsys_memory_freeZeroed_internal(&plain), 0);
    EXPECT_EQ(plain, nullptr);
    EXPECT_EQ(xsys_memory_freeZeroed_internal(nullptr), XSYS_E_INVALID);
    EXPECT_EQ(xsys_memory_populateZeroed_internal(nullptr, 1), XSYS_E_INVALID);
    EXPECT_EQ(xsys_memory_discard_internal(nullptr, 1), XSYS_E_INVALID);
}

TEST(HostClock, CounterIsMonotonicAndRunsAtTheTimersRate)
{
    xsys_timer timer{};
    ASSERT_EQ(xsys_timer_init(&timer, 0), 0);
    uint64_t rate = 0;
    ASSERT_EQ(xsys_timer_getTimerTicksPerSecond(&timer, &rate), 0);
    EXPECT_GE(rate, 1000000u);
    EXPECT_LT(rate, uint64_t{1} << 31) << "the rate fits the document's 32-bit field";

    uint64_t last = xsys_counter_read();
    for (int i = 0; i < 10000; ++i) {
        // Two readings may fall in the same tick, so equal values are allowed and only a step
        // backwards fails.
        const uint64_t now = xsys_counter_read();
        ASSERT_GE(now, last);
        last = now;
    }
    const uint64_t before = xsys_counter_read();
    ASSERT_EQ(xsys_sleep(0.05), 0);
    // Ticks divided by ticks per second give seconds: at a rate of 1,000,000,000, a difference of
    // 50,000,000 is 0.05. The lower bound leaves 1 ms of tolerance, and the upper one is wide
    // because a busy machine may wake the thread late.
    const double slept = double(xsys_counter_read() - before) / double(rate);
    EXPECT_GE(slept, 0.049);
    EXPECT_LT(slept, 5.0);
}

TEST(HostClock, BadArgumentsAreRefused)
{
    xsys_timer timer{};
    uint64_t rate = 0;
    EXPECT_EQ(xsys_timer_getTimerTicksPerSecond(&timer, &rate), XSYS_E_INVALID) << "not initialised";
    EXPECT_EQ(xsys_timer_init(&timer, 1), XSYS_E_INVALID);
    EXPECT_EQ(xsys_timer_init(nullptr, 0), XSYS_E_INVALID);
    EXPECT_EQ(xsys_sleep(-1.0), XSYS_E_INVALID);
    // Each ordered comparison with a NaN is false, so a check for negative values alone would let
    // it through.
    EXPECT_EQ(xsys_sleep(std::nan("")), XSYS_E_INVALID);
    EXPECT_EQ(xsys_sleep(HUGE_VAL), XSYS_E_INVALID);
    EXPECT_EQ(xsys_sleep(0.0), 0);
}

// The real-time clock is UTC nanoseconds (after 2020 on any machine that runs this), and the test offset moves
// every later reading by exactly its amount until it is taken away.
TEST(HostClock, RealTimeIsUtcNanosecondsAndTheOffsetStepsIt)
{
    // 1577836800 is the Unix time of 1 January 2020 UTC in seconds. The LL suffixes keep the
    // product, about 1.58e18, in 64 bits, where it fits.
    constexpr int64_t k2020 = 1577836800LL * 1000000000LL;
    const int64_t plain = xsys_realtime_read();
    EXPECT_GT(plain, k2020);
    constexpr int64_t kHour = 3600LL * 1000000000LL;
    for (const int64_t offset : {kHour, -kHour}) {
        xsys_realtime_setOffset(offset);
        const int64_t stepped = xsys_realtime_read();
        // The offset is shared by later readings, so it is taken away before any check and cannot
        // leak into other tests.
        xsys_realtime_setOffset(0);
        const int64_t after = xsys_realtime_read();
        // With the offset subtracted, the stepped reading must lie between a plain reading taken
        // before it and one taken after it. This gives an exact test without knowing how long the
        // calls took.
        EXPECT_GE(stepped - offset, plain) << offset;
        EXPECT_LE(stepped - offset, after) << offset;
    }
}

TEST(HostThread, IdIsNonZeroStablePerThreadAndDistinctAcrossThreads)
{
    const uint32_t mine = xsys_thread_currentId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(xsys_thread_currentId(), mine);
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<uint32_t> ids(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&ids, i] {
            ids[i] = xsys_thread_currentId();
            EXPECT_EQ(xsys_thread_currentId(), ids[i]);
        });
    for (auto& thread : threads)
        thread.join();
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    // Eight thread ids and the main thread's make 9. Any duplicate would make the set smaller.
    EXPECT_EQ(distinct.size(), ids.size() + 1);
    EXPECT_EQ(distinct.count(0u), 0u);
}

TEST(HostThread, ForkedChildReportsItsOwnId)
{
    // Reading the id before the fork matters: a value cached for this thread would be copied into
    // the child and be wrong there.
    const uint32_t parent = xsys_thread_currentId();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's only thread has the id of the child process.
        const uint32_t id = xsys_thread_currentId();
        // The result travels as the exit code, because a failed expectation in the child would not
        // reach the parent's test result. _exit also skips the exit handlers and output buffers
        // copied from the parent.
        _exit(id == static_cast<uint32_t>(getpid()) && id != parent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(xsys_thread_currentId(), parent);
}

// The join returns before the kernel lets go of the thread, so for a moment the thread is still listed; it was
// reported live then, about once in a thousand joins.
TEST(HostThread, JoinedThreadIsEndedAtOnce)
{
    int live = 0;
    // At about one miss in a thousand joins, 2000 rounds would be expected to show about two. The
    // misses are summed and checked once after the loop.
    for (int i = 0; i < 2000; ++i) {
        std::atomic<uint32_t> id{0};
        std::thread thread([&] { id = xsys_thread_currentId(); });
        thread.join();
        int32_t priority = -1;
        live += xsys_thread_queryPriority(id, &priority) >= 0 ? 1 : 0;
    }
    EXPECT_EQ(live, 0);
}

TEST(HostThread, LiveThreadsOfThisProcessCanBeQueriedEndedOnesCannot)
{
    int32_t priority = -1;
    ASSERT_EQ(xsys_thread_queryPriority(xsys_thread_currentId(), &priority), 0);
    EXPECT_GE(priority, 1);
    EXPECT_LE(priority, 9);

    std::atomic<uint32_t> id{0};
    std::atomic<bool> release{false};
    std::thread other([&] {
        id = xsys_thread_currentId();
        while (!release)
            std::this_thread::yield();
    });
    // An id is never 0, so 0 can mean "not published yet". Waiting here ensures that the thread is
    // running when it is queried.
    while (id == 0)
        std::this_thread::yield();
    priority = -1;
    EXPECT_EQ(xsys_thread_queryPriority(id, &priority), 0);
    EXPECT_GE(priority, 1);
    release = true;
    other.join();
    priority = -1;
    EXPECT_LT(xsys_thread_queryPriority(id, &priority), 0);
    // A failed query leaves the output alone, so the -1 set before it is still there.
    EXPECT_EQ(priority, -1);
    EXPECT_LT(xsys_thread_queryPriority(1, &priority), 0) << "init is not a thread of this process";
    EXPECT_LT(xsys_thread_queryPriority(0, &priority), 0);
    EXPECT_LT(xsys_thread_queryPriority(xsys_thread_currentId(), nullptr), 0);
}

TEST(HostThread, RaiseAndRestoreLeavesTheThreadAsItWas)
{
    // Runs on a thread of its own, so a failed assertion halfway cannot leave the test runner's
    // thread with a changed priority.
    std::thread([] {
        int32_t saved = XSYS_PRIORITY_NORMAL;
        ASSERT_EQ(xsys_thread_getCurrentPriority(&saved), 0);
        ASSERT_EQ(xsys_thread_setCurrentPriority(XSYS_PRIORITY_RAISED), 0) << "a refused raise still succeeds";
        int32_t now = 0;
        ASSERT_EQ(xsys_thread_getCurrentPriority(&now), 0);
        // Both results are valid: the raised value where the process may raise priorities, or the
        // old value where the system refused without an error.
        EXPECT_TRUE(now == XSYS_PRIORITY_RAISED || now == saved) << now;
        ASSERT_EQ(xsys_thread_setCurrentPriority(saved), 0);
        ASSERT_EQ(xsys_thread_getCurrentPriority(&now), 0);
        EXPECT_EQ(now, saved);
    }).join();
}

// Several nice values share one step of the scale; a raise and the restore of the priority read before it must
// still leave the thread at its own nice value. Each case runs on a fresh thread that sets its nice value first.
TEST(HostThread, RestoringTheReadPriorityRestoresTheExactNiceValue)
{
    for (int nice : {19, 13, 10, 1, 0, -1, -5, -13}) {
        std::thread([nice] {
            // On Linux setpriority with a thread id changes that one thread and not the whole
            // process.
            const id_t self = id_t(xsys_thread_currentId());
            // Tries the whole path first: set the starting value, go to the strongest, -20, and
            // come back. If any step is refused, raising cannot be tested and the case ends early.
            // On success the thread is back at its starting value.
            if (setpriority(PRIO_PROCESS, self, nice) != 0 || setpriority(PRIO_PROCESS, self, -20) != 0 ||
                setpriority(PRIO_PROCESS, self, nice) != 0) {
                std::printf("nice %d: this process may not lower nice values; nothing to restore\n", nice);
                return;
            }
            int32_t saved = XSYS_PRIORITY_NORMAL;
            ASSERT_EQ(xsys_thread_getCurrentPriority(&saved), 0);
            ASSERT_EQ(xsys_thread_setCurrentPriority(XSYS_PRIORITY_RAISED), 0);
            // At most -10, not exactly -10, because the case that starts at -13 is already
            // stronger than that.
            EXPECT_LE(getpriority(PRIO_PROCESS, self), -10) << "nice " << nice << ": raised to step 7 at least";
            ASSERT_EQ(xsys_thread_setCurrentPriority(saved), 0);
            // The step read earlier stands for several nice values, so it cannot give back a value
            // such as 13 on its own. The exact value has to be remembered across the raise.
            EXPECT_EQ(getpriority(PRIO_PROCESS, self), nice) << "nice " << nice << ": restored";
        }).join();
    }
}

TEST(HostThread, LoweringIsSeenByOtherThreads)
{
    std::atomic<uint32_t> id{0};
    std::atomic<bool> release{false};
    std::thread lowered([&] {
        // The priority is lowered before the id is published, so whoever sees the id also sees
        // priority 2.
        ASSERT_EQ(xsys_thread_setCurrentPriority(2), 0);
        id = xsys_thread_currentId();
        while (!release)
            std::this_thread::yield();
    });
    while (id == 0)
        std::this_thread::yield();
    int32_t priority = 0;
    EXPECT_EQ(xsys_thread_queryPriority(id, &priority), 0);
    EXPECT_EQ(priority, 2);
    release = true;
    lowered.join();
    // The scale runs from 1 to 9, so 0 and 10 are the nearest values outside it.
    EXPECT_EQ(xsys_thread_setCurrentPriority(0), XSYS_E_INVALID);
    EXPECT_EQ(xsys_thread_setCurrentPriority(10), XSYS_E_INVALID);
    EXPECT_EQ(xsys_thread_getCurrentPriority(nullptr), XSYS_E_INVALID);
}

// Global because the cleanup functions are plain function pointers: the lambda that fills it must
// capture nothing to convert to one.
std::vector<int> g_order;

TEST(HostCleanup, RunsNewestFirstAndLeavesTheStatus)
{
    int objects[3] = {0, 1, 2};
    auto note = [](void* object) { g_order.push_back(*static_cast<int*>(object)); };
    // The entry with a null function is an unused slot and must be skipped without stopping the
    // entries below it. Execution starts from the last element, which gives 2, 1, 0.
    xsys_cleanupEntry stack[4] = {
        {0, 49, &objects[0], note},
        {0, 49, &objects[1], note},
        {0, 49, nullptr, nullptr},
        {0, 49, &objects[2], note},
    };
    int32_t status = XSYS_E_IO;
    EXPECT_EQ(xsys_cleanupExecute_(stack, 4, &status, -1), 0);
    EXPECT_EQ(status, XSYS_E_IO);
    EXPECT_EQ(g_order, (std::vector<int>{2, 1, 0}));
    // A null stack is fine when it holds 0 entries, but not when the count says that there is one.
    EXPECT_EQ(xsys_cleanupExecute_(nullptr, 0, &status, -1), 0);
    EXPECT_EQ(xsys_cleanupExecute_(nullptr, 1, &status, -1), XSYS_E_INVALID);
    EXPECT_EQ(xsys_cleanupExecute_(stack, -1, &status, -1), XSYS_E_INVALID);
    // Still three notes, so neither refused call ran an entry again.
    EXPECT_EQ(g_order.size(), 3u);
}

} // namespace
