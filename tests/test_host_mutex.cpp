// Recursive host locks: levels, the held flag, refusal of foreign unlocks and blocking of other threads, and the
// contended paths: waiters that spin, waiters that sleep and are woken, and owners that once slept.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "exclusive_sections.h"
#include "host/lock_word.h"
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

// The scheduler's state letter of one of this process's threads ('S' while it sleeps in the kernel).
char thread_state(uint32_t threadId)
{
    const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return '?';
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    return end != nullptr && end[1] == ' ' ? end[2] : '?';
}

// A section far longer than the spin: the waiter must go to sleep rather than burn the processor, and the unlock
// must wake it.
TEST_F(HostMutex, WaiterSleepsThroughALongSectionAndIsWokenByTheUnlock)
{
    ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    std::atomic<uint32_t> waiterId{0};
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        waiterId = xsys_thread_currentId();
        ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
        taken = true;
        EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    });
    char state = '?';
    for (int i = 0; i < 100 && state != 'S'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = waiterId != 0 ? thread_state(waiterId) : '?';
    }
    EXPECT_EQ(state, 'S') << "the waiter sleeps instead of spinning";
    EXPECT_FALSE(taken);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    waiter.join();
    EXPECT_TRUE(taken);
}

// A thread that slept takes the lock marked for the others still asleep; its own levels must work as usual, and
// every sleeper must be woken in turn.
TEST_F(HostMutex, SleepersAreWokenOneByOneAndKeepTheirLevels)
{
    ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    constexpr int kSleepers = 6;
    std::atomic<int> done{0};
    std::atomic<int> inside{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
        sleepers.emplace_back([&] {
            ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
            EXPECT_EQ(inside.fetch_add(1), 0) << "one thread at a time";
            int32_t held = 0;
            EXPECT_EQ(xsys_mutex_wait(&mutex, &held), 0);
            EXPECT_NE(held, 0);
            EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            inside.fetch_sub(1);
            EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
            ++done;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    for (auto& sleeper : sleepers)
        sleeper.join();
    EXPECT_EQ(done, kSleepers);
    EXPECT_EQ(xsys_mutex_wait(&mutex, nullptr), 0) << "the lock is free again";
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
}

// Eight threads, three levels deep, with now and then a section long enough to make the others sleep: the count
// comes out exact and no two threads are ever inside together.
TEST_F(HostMutex, ContendedRecursiveSectionsStayExclusive)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    const test_support::SectionTally tally = test_support::run_exclusive_sections(
        kThreads, kRounds, 4000, std::chrono::microseconds(300),
        [&](int) {
            for (int level = 0; level < 3; ++level)
                xsys_mutex_wait(&mutex, nullptr);
        },
        [&](int) {
            for (int level = 0; level < 3; ++level)
                xsys_mutex_unlock(&mutex);
        });
    EXPECT_EQ(tally.count, long(kThreads) * kRounds);
    EXPECT_EQ(tally.overlaps, 0);
}

// A signal handler that takes and releases the lock on the owner's thread may arrive at any instruction of the
// owner's take or release. The compare-and-swap that puts the owner's id into the word is the take's last write,
// and the release's first is the one that frees the word: in between the word alone says "held once". A
// handler's pair in that state must leave the lock held, and the owner's release must then free it.
TEST_F(HostMutex, HandlersPairOnTheOwnersThreadKeepsTheOuterLevel)
{
    const uint32_t self = xsys_thread_currentId();
    xhost::LockWord* lock = xhost::lock_word(&mutex);
    for (uint32_t outerLevels : {1u, 2u, 3u}) {
        // The first level as its compare-and-swap leaves it, the others as the owner's calls add them.
        __atomic_store_n(&lock->word, self, __ATOMIC_RELAXED);
        for (uint32_t level = 1; level < outerLevels; ++level) {
            ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
        }
        const uint32_t depthBefore = lock->depth;
        ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
        ASSERT_EQ(xsys_mutex_unlock(&mutex), 0);
        EXPECT_EQ(lock->word, self) << "still held by the owner, with " << outerLevels << " outer levels";
        EXPECT_EQ(lock->depth, depthBefore) << outerLevels << " outer levels";
        for (uint32_t level = 0; level < outerLevels; ++level) {
            ASSERT_EQ(xsys_mutex_unlock(&mutex), 0) << "level " << level << " of " << outerLevels;
        }
        EXPECT_EQ(lock->word, 0u) << "free after the owner's releases, " << outerLevels << " outer levels";
    }
}

TEST_F(HostMutex, ForeignUnlockLeavesTheOwnersLevels)
{
    ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    ASSERT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    std::thread([&] { EXPECT_EQ(xsys_mutex_unlock(&mutex), XSYS_E_INVALID); }).join();
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), XSYS_E_INVALID) << "both levels were the owner's to release";
}

TEST(HostMutexObject, FailedConstructionLeavesNoUsableLock)
{
    xsys_mutex mutex{};
    ASSERT_EQ(xsys_fault_inject("mutex_construct", 0, 1, XSYS_E_NOMEMORY), 0);
    EXPECT_EQ(xsys_mutex_construct(&mutex, 0, 0), XSYS_E_NOMEMORY);
    EXPECT_EQ(xsys_mutex_wait(&mutex, nullptr), XSYS_E_INVALID);
    ASSERT_EQ(xsys_mutex_construct(&mutex, 0, 0), 0);
    EXPECT_EQ(xsys_mutex_wait(&mutex, nullptr), 0);
    EXPECT_EQ(xsys_mutex_unlock(&mutex), 0);
    EXPECT_EQ(xsys_mutex_destruct(&mutex), 0);
    xsys_fault_clear();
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
