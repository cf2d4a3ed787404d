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

// Registering the mark in a thread-specific key allocates nothing, unlike a thread-local object with a destructor.
void give_back(void* mark) noexcept
{
    const uint32_t index = uint32_t(static_cast<WriterMark*>(mark) - g_marks);
    __atomic_fetch_and(&g_claimed, ~(uint64_t(1) << index), __ATOMIC_RELEASE);
}

void make_key() noexcept { g_markKeyMade = pthread_key_create(&g_markKey, give_back) == 0; }

void wait_until_clear(const uint32_t& busy) noexcept
{
    for (uint64_t start = __rdtsc(); __atomic_load_n(&busy, __ATOMIC_ACQUIRE) != 0;) {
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
    t_writerMark = mark;
    return mark;
}

void wait_for_marked_writers() noexcept
{
    // One look at every mark first, so that the lines come over side by side rather than one after the other;
    // most are clear by then.
    uint64_t busy = 0;
    for (uint64_t rest = __atomic_load_n(&g_claimed, __ATOMIC_ACQUIRE); rest != 0; rest &= rest - 1) {
        const uint32_t index = uint32_t(__builtin_ctzll(rest));
        busy |= uint64_t(__atomic_load_n(&g_marks[index].busy, __ATOMIC_ACQUIRE) != 0) << index;
    }
    for (; busy != 0; busy &= busy - 1) {
        wait_until_clear(g_marks[__builtin_ctzll(busy)].busy);
    }
    wait_until_clear(shared_writer_mark.busy);
}

void forget_other_writers() noexcept
{
    const bool own = t_writerMark != nullptr && t_writerMark != &shared_writer_mark;
    __atomic_store_n(&g_claimed, own ? uint64_t(1) << (t_writerMark - g_marks) : 0, __ATOMIC_RELAXED);
    for (WriterMark& mark : g_marks) {
        __atomic_store_n(&mark.busy, 0u, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&shared_writer_mark.busy, 0u, __ATOMIC_RELAXED);
}

} // namespace xdiag
