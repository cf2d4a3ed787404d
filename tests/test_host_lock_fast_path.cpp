// The inline fast path over the host lock, as the record path takes it: it must mix with the host's own calls in
// every order, honour armed faults, hand sleepers their wake-up, and keep sections exclusive under contention.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "exclusive_sections.h"
#include "host/fast_os.h"
#include "host/lock_word.h"
#include "xsys.h"

namespace {

class LockFastPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(xsys_mutex_construct(&mutex, 0, 0), 0);
        self = xsys_thread_currentId();
    }
    void TearDown() override
    {
        xsys_fault_clear();
        EXPECT_EQ(xsys_mutex_destruct(&mutex), 0) << "the lock is left free";
    }
    // A held lock is refused destruction; that is how the tests see that nobody holds it.
    bool held_by_someone()
    {
        if (xsys_mutex_destruct(&mutex) != 0)
            return true;
        EXPECT_EQ(xsys_mutex_construct(&mutex, 0, 0), 0);
        return false;
    }
    xsys_mutex mutex{};
    uint32_t self = 0;
};

TEST_F(LockFastPath, LevelsMixWithTheHostCalls)
{
    ASSERT_EQ(xhost::mutex_take(&mutex, self), 0);
    ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0) << "the owner takes a second level through the host";
    xhost::mutex_release(&mutex, self);
    EXPECT_TRUE(held_by_someone()) << "one level is still held";
    ASSERT_EQ(xhost::mutex_take(&mutex, self), 0) << "and the fast path adds a level to it";
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    EXPECT_FALSE(held_by_someone());
    EXPECT_EQ(xsys_mutex_unlock(&mutex), XSYS_E_INVALID) << "every level was released exactly once";
}

TEST_F(LockFastPath, ArmedFaultFailsTheTakeAndTakesNothing)
{
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
    EXPECT_EQ(xhost::mutex_take(&mutex, self), XSYS_E_FAILED);
    EXPECT_FALSE(held_by_someone());
    EXPECT_EQ(xhost::mutex_take(&mutex, self), 0) << "the fault was used up";
    xhost::mutex_release(&mutex, self);
}

// A waiter that outlasts its spin sleeps on the word; the inline release must see it and leave the release to the
// host, which wakes it.
TEST_F(LockFastPath, ReleaseWakesASleeper)
{
    ASSERT_EQ(xhost::mutex_take(&mutex, self), 0);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        const uint32_t id = xsys_thread_currentId();
        ASSERT_EQ(xhost::mutex_take(&mutex, id), 0);
        taken = true;
        xhost::mutex_release(&mutex, id);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);
    xhost::mutex_release(&mutex, self);
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST_F(LockFastPath, ContendedSectionsStayExclusive)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    // Half the threads go through the host's calls, so both kinds of take and release meet.
    const test_support::SectionTally tally = test_support::run_exclusive_sections(
        kThreads, kRounds, 5000, std::chrono::milliseconds(1),
        [&](int t) {
            if (t % 2 == 0)
                ASSERT_EQ(xhost::mutex_take(&mutex, xhost::current_thread_id()), 0);
            else
                ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
        },
        [&](int t) {
            if (t % 2 == 0)
                xhost::mutex_release(&mutex, xhost::current_thread_id());
            else
                ASSERT_EQ(xsys_mutex_unlock(&mutex), 0);
        });
    EXPECT_EQ(tally.count, long(kThreads) * kRounds);
    EXPECT_EQ(tally.overlaps, 0);
}

} // namespace
