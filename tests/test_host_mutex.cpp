// Recursive host locks: levels, the held flag, refusal of foreign unlocks and blocking of other threads.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "xsys.h"

namespace {

class HostMutex : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(xsys_mutex_construct(&mutex, 0, 0), 0); }
    void TearDown() override
    {
        xsys_fault_clear();
        EXPECT_EQ(xsys_mutex_destruct(&mutex), 0);
    }
    xsys_mutex mutex{};
};

TEST_F(HostMutex, OwnerTakesLevelsAndReleasesEachOne)
{
    int32_t held = 0;
    ASSERT_EQ(xsys_mutex_wait(&mutex, &held), 0);
    EXPECT_NE(held, 0);
    held = 0;
    ASSERT_EQ(xsys_mutex_wait(&mutex, &held), 0);
    EXPECT_NE(held, 0);
    ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);

    // One level is still held: another thread must not get in.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
        taken = true;
        xsys_mutex_unlock(&mutex);
    });
    xsys_sleep(0.05);
    EXPECT_FALSE(taken);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_LT(xsys_mutex_unlock(&mutex), 0) << "no level is left to release";
}

TEST_F(HostMutex, UnlockByAThreadThatDoesNotOwnItIsRefused)
{
    ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    int32_t status = 0;
    std::thread([&] { status = xsys_mutex_unlock(&mutex); }).join();
    EXPECT_EQ(status, XSYS_E_INVALID);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
}

TEST_F(HostMutex, FailedWaitReportsNotHeldAndTakesNothing)
{
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
    int32_t held = 1;
    EXPECT_EQ(xsys_mutex_wait(&mutex, &held), XSYS_E_FAILED);
    EXPECT_EQ(held, 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), XSYS_E_INVALID) << "the failed wait took no level";
    int32_t status = -1;
    std::thread([&] {
        status = xsys_mutex_wait(&mutex, nullptr);
        xsys_mutex_unlock(&mutex);
    }).join();
    EXPECT_EQ(status, 0);
}

TEST_F(HostMutex, HeldLockIsNotDestroyed)
{
    ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    EXPECT_LT(xsys_mutex_destruct(&mutex), 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
}

TEST_F(HostMutex, ManyThreadsCountUnderTheLock)
{
    long counter = 0;
    std::thread threads[4];
    for (auto& thread : threads)
        thread = std::thread([&] {
            for (int i = 0; i < 20000; ++i) {
                xsys_mutex_wait(&mutex, nullptr);
                xsys_mutex_wait(&mutex, nullptr);
                ++counter;
                xsys_mutex_unlock(&mutex);
                xsys_mutex_unlock(&mutex);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 4 * 20000);
}

TEST(HostMutexObject, ZeroBytesAndBadArgumentsAreRefused)
{
    xsys_mutex zero{};
    EXPECT_EQ(xsys_mutex_wait(&zero, nullptr), XSYS_E_INVALID);
    EXPECT_EQ(xsys_mutex_unlock(&zero), XSYS_E_INVALID);
    EXPECT_EQ(xsys_mutex_destruct(&zero), XSYS_E_INVALID);
    EXPECT_EQ(xsys_mutex_construct(nullptr, 0, 0), XSYS_E_INVALID);
    EXPECT_EQ(xsys_mutex_construct(&zero, 1, 0), XSYS_E_INVALID);
    EXPECT_EQ(xsys_mutex_construct(&zero, 0, 1), XSYS_E_INVALID);
    EXPECT_EQ(xsys_mutex_wait(nullptr, nullptr), XSYS_E_INVALID);
}

TEST(HostMutexObject, DestructedLockIsUnusableUntilConstructedAgain)
{
    xsys_mutex mutex{};
    ASSERT_EQ(xsys_mutex_construct(&mutex, 0, 0), 0);
    ASSERT_EQ(xsys_mutex_destruct(&mutex), 0);
    EXPECT_EQ(xsys_mutex_wait(&mutex, nullptr), XSYS_E_INVALID);
    ASSERT_EQ(xsys_mutex_construct(&mutex, 0, 0), 0);
    EXPECT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    EXPECT_EQ(xsys_mutex_destruct(&mutex), 0);
}

} // namespace
