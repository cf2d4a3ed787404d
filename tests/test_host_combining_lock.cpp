// The buffer lock's host half: requests left in slots are served exactly once and only under the lock, threads
// that want the lock itself get it between them, slots go back when their threads end, and a thread beyond the
// last slot is told so.
#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/combining_lock.h"

namespace {

xhost::CombiningLock g_lock;

// What a served request does: counts under the lock, and notes any other thread inside at the same time.
struct Counted {
    long* total;
    std::atomic<int>* inside;
    std::atomic<int>* overlaps;
};

void enter_and_count(const Counted& counted)
{
    if (counted.inside->fetch_add(1) != 0) {
        counted.overlaps->fetch_add(1);
    }
    ++*counted.total;
    counted.inside->fetch_sub(1);
}

void serve_counted(xhost::CombiningSlot* slot) noexcept
{
    enter_and_count(*std::launder(reinterpret_cast<Counted*>(slot->payload)));
}

class CombiningLock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(xhost_combining_construct(&g_lock), 0); }
};

TEST_F(CombiningLock, RequestsAndHoldersAreEachServedOnceAndAlone)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long total = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    const Counted counted{&total, &inside, &overlaps};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Every other thread now and then takes the lock itself, as the drain does.
                if (t % 2 == 0 && i % 64 == 0) {
                    ASSERT_EQ(xhost::combining_hold(&g_lock), 1);
                    enter_and_count(counted);
                    xhost::combining_release(&g_lock);
                    continue;
                }
                if (xhost::combining_try_take(&g_lock)) {
                    enter_and_count(counted);
                    xhost::combining_release(&g_lock);
                    continue;
                }
                xhost::CombiningSlot* slot = xhost_combining_slot(&g_lock);
                ASSERT_NE(slot, nullptr);
                new (slot->payload) Counted(counted);
                slot->serve = serve_counted;
                ASSERT_EQ(xhost_combining_submit(&g_lock, slot), 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(total, long(kThreads) * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(g_lock.word, xhost::kLockFree);
}

TEST_F(CombiningLock, SlotsGoBackWhenTheirThreadsEnd)
{
    for (int wave = 0; wave < 3; ++wave) {
        std::vector<std::thread> threads;
        std::atomic<int> without{0};
        for (uint32_t t = 0; t < xhost::kSlotCount; ++t) {
            threads.emplace_back([&] {
                if (xhost_combining_slot(&g_lock) == nullptr) {
                    without.fetch_add(1);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(without.load(), 0) << "wave " << wave;
    }
}

TEST_F(CombiningLock, AThreadBeyondTheLastSlotGetsNone)
{
    std::atomic<uint32_t> claimed{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    for (uint32_t t = 0; t < xhost::kSlotCount; ++t) {
        holders.emplace_back([&] {
            if (xhost_combining_slot(&g_lock) != nullptr) {
                claimed.fetch_add(1);
            }
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
    }
    while (claimed.load() < xhost::kSlotCount) {
        std::this_thread::yield();
    }
    std::thread beyond([] { EXPECT_EQ(xhost_combining_slot(&g_lock), nullptr); });
    beyond.join();
    release = true;
    for (std::thread& holder : holders) {
        holder.join();
    }
}

} // namespace
