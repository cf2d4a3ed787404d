// One-time initialisation: exactly one run however many threads race, and late arrivals wait for its effect.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "xsys.h"

namespace {

// The shared argument for the racing test. The counter is atomic so that a second run would be
// counted correctly, while the plain int would be a data race if a caller got past the once call
// too early.
struct Slow {
    std::atomic<int> runs{0};
    int effect = 0; // written by the function without atomics: only the once protocol orders it
};

int32_t slow_init(void* argument)
{
    Slow* slow = static_cast<Slow*>(argument);
    ++slow->runs;
    // The run stays open for about 20 ms, so other threads arrive while the effect is still
    // unwritten and have to wait for it.
    xsys_sleep(0.02);
    slow->effect = 42;
    return 5;
}

TEST(HostOnce, RacingThreadsRunTheFunctionOnceAndAllSeeItsEffect)
{
    Slow slow;
    int32_t flag = 0;
    std::atomic<bool> go{false};
    std::atomic<int> firstStatuses{0};
    std::vector<int> seen(16, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            // A thread that already sees a non-zero flag skips the call. Threads that see 0 may
            // all enter it, but only the one that ran the function gets 5; the others get 0 and
            // are not counted.
            if (__atomic_load_n(&flag, __ATOMIC_ACQUIRE) == 0 && xsys_initializeOnce(slow_init, &slow, &flag) == 5)
                ++firstStatuses;
            EXPECT_NE(__atomic_load_n(&flag, __ATOMIC_ACQUIRE), 0);
            seen[i] = slow.effect;
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(slow.runs, 1);
    EXPECT_EQ(firstStatuses, 1) << "only the run that did the work returns its status";
    for (int value : seen)
        EXPECT_EQ(value, 42);
}

TEST(HostOnce, LaterCallsReturnZeroWithoutRunning)
{
    Slow slow;
    int32_t flag = 0;
    EXPECT_EQ(xsys_initializeOnce(slow_init, &slow, &flag), 5);
    EXPECT_EQ(xsys_initializeOnce(slow_init, &slow, &flag), 0);
    EXPECT_EQ(slow.runs, 1);
}

TEST(HostOnce, FailingFunctionStillSetsTheFlag)
{
    int32_t flag = 0;
    EXPECT_EQ(xsys_initializeOnce([](void*) -> int32_t { return XSYS_E_FAILED; }, nullptr, &flag), XSYS_E_FAILED);
    EXPECT_NE(flag, 0);
}

int32_t g_innerFlag = 0;
int32_t g_outerFlag = 0;

TEST(HostOnce, FunctionMayInitialiseAnotherFlagButNotItsOwn)
{
    const int32_t status = xsys_initializeOnce(
        [](void*) -> int32_t {
            // A nested call on a different flag runs normally and passes on its own status, 3.
            EXPECT_EQ(xsys_initializeOnce([](void*) -> int32_t { return 3; }, nullptr, &g_innerFlag), 3);
            // The outer flag's run is still in progress on this same thread, so waiting for it
            // would never end. The call has to be refused instead, and a 9 here would mean that
            // the inner function ran.
            EXPECT_EQ(xsys_initializeOnce([](void*) -> int32_t { return 9; }, nullptr, &g_outerFlag),
                      XSYS_E_INVALID);
            return 1;
        },
        nullptr, &g_outerFlag);
    EXPECT_EQ(status, 1);
    EXPECT_NE(g_innerFlag, 0);
    EXPECT_NE(g_outerFlag, 0);
}

TEST(HostOnce, BadArgumentsAreRefused)
{
    int32_t flag = 0;
    EXPECT_EQ(xsys_initializeOnce(nullptr, nullptr, &flag), XSYS_E_INVALID);
    EXPECT_EQ(xsys_initializeOnce([](void*) -> int32_t { return 0; }, nullptr, nullptr), XSYS_E_INVALID);
    // A refused call leaves the flag at 0, so a later valid call could still run.
    EXPECT_EQ(flag, 0);
}

} // namespace
