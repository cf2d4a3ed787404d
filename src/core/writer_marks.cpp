// Claiming, giving back and waiting for the writers' marks.
#include "core/writer_marks.h"

#include <pthread.h>
#include <sched.h>
#include <x86intrin.h>

namespace xdiag {

namespace {

constexpr uint32_t kMarkCount = 64;
// About 20 us of spinning before a waiter gives its core to a writer that may have been preempted.
constexpr uint64_t kSpinTicks = 50000;

WriterMark g_marks[kMarkCount];
alignas(64) uint64_t g_claimed = 0;
pthread_key_t g_markKey;
pthread_once_t g_markKeyOnce = PTHREAD_ONCE_INIT;
bool g_markKeyMade = false;
bool g_sharedMarkTaken = false;

// Registering the mark in a thread-specific key allocates nothing, unlike a thread-local object with a destructor.
void give_back(void* mark) noexcept
{
    const uint32_t index = uint32_t(static_cast<WriterMark*>(mark) - g_marks);
    __atomic_fetch_and(&g_claimed, ~(uint64_t(1) << index), __ATOMIC_RELEASE);
}

void make_key() noexcept { g_markKeyMade = pthread_key_create(&g_markKey, give_back) == 0; }

// Spins while `done` is false, then gives the core to a writer that may have been preempted.
template <typename Done>
void wait_until(Done done) noexcept
{
    for (uint64_t start = __rdtsc(); !done();) {
        if (__rdtsc() - start < kSpinTicks) {
            _mm_pause();
        } else {
            sched_yield();
        }
    }
}

} // namespace

WriterMark shared_writer_mark;

WriterMark* claim_writer_mark() noexcept
{
    WriterMark* mark = &shared_writer_mark;
    if (pthread_once(&g_markKeyOnce, make_key) == 0 && g_markKeyMade) {
        uint64_t claimed = __atomic_load_n(&g_claimed, __ATOMIC_RELAXED);
        while (claimed != ~uint64_t(0)) {
            const uint32_t index = uint32_t(__builtin_ctzll(~claimed));
            if (__atomic_compare_exchange_n(&g_claimed, &claimed, claimed | (uint64_t(1) << index), false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
                mark = &g_marks[index];
                (void)pthread_setspecific(g_markKey, mark);
                break;
            }
        }
    }
    if (mark == &shared_writer_mark) {
        __atomic_store_n(&g_sharedMarkTaken, true, __ATOMIC_RELAXED);
    }
    t_writerMark = mark;
    return mark;
}

bool writers_share_a_mark() noexcept { return __atomic_load_n(&g_sharedMarkTaken, __ATOMIC_RELAXED); }

void wait_for_marked_writers() noexcept
{
    // One look at every mark first, so that the lines come over side by side rather than one after the other;
    // most writers are outside by then.
    uint32_t seen[kMarkCount];
    uint64_t inside = 0;
    for (uint64_t rest = __atomic_load_n(&g_claimed, __ATOMIC_ACQUIRE); rest != 0; rest &= rest - 1) {
        const uint32_t index = uint32_t(__builtin_ctzll(rest));
        seen[index] = __atomic_load_n(&g_marks[index].passes, __ATOMIC_ACQUIRE);
        inside |= uint64_t(seen[index] & 1u) << index;
    }
    for (; inside != 0; inside &= inside - 1) {
        const uint32_t index = uint32_t(__builtin_ctzll(inside));
        wait_until([&] { return __atomic_load_n(&g_marks[index].passes, __ATOMIC_ACQUIRE) != seen[index]; });
    }
    wait_until([] { return __atomic_load_n(&shared_writer_mark.passes, __ATOMIC_ACQUIRE) == 0; });
}

void forget_other_writers() noexcept
{
    const bool own = t_writerMark != nullptr && t_writerMark != &shared_writer_mark;
    __atomic_store_n(&g_claimed, own ? uint64_t(1) << (t_writerMark - g_marks) : 0, __ATOMIC_RELAXED);
    // The thread's own mark is left as it is: a record of its own that the fork interrupted still ends.
    for (WriterMark& mark : g_marks) {
        if (&mark != t_writerMark) {
            __atomic_store_n(&mark.passes, 0u, __ATOMIC_RELAXED);
        }
    }
    __atomic_store_n(&shared_writer_mark.passes, 0u, __ATOMIC_RELAXED);
}

} // namespace xdiag
