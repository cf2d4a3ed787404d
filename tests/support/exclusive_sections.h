// Many threads entering one lock's sections at once, now and then holding it long enough to make the others
// sleep: what any lock test needs to show that the count comes out exact and no two threads are ever inside.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace test_support {

struct SectionTally {
    long count;
    int overlaps;
};

// enter(t) and leave(t) take and release the lock for thread number t; every `longEvery`th round holds it for
// `longFor`.
template <typename Enter, typename Leave>
SectionTally run_exclusive_sections(int threadCount, int rounds, int longEvery, std::chrono::microseconds longFor,
                                    Enter enter, Leave leave)
{
    long count = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                enter(t);
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++count;
                if ((i + t) % longEvery == 0)
                    std::this_thread::sleep_for(longFor);
                inside.fetch_sub(1);
                leave(t);
            }
        });
    for (auto& thread : threads)
        thread.join();
    return {count, overlaps.load()};
}

} // namespace test_support
