// Inline reads of the tick counter and of the calling thread's id for the record path: in the common case no call
// leaves the library. The counter source is chosen once per process by libxhost (counter_source.cpp) and published
// in one word that every reader follows, inline or through xsys_counter_read, so all timestamps share one clock.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <time.h>
#include <x86intrin.h>

#include "xsys.h"

extern "C" {

// 0 until chosen; then xhost::kCounterMonotonic, or xhost::kCounterTsc with the shift in the low byte.
extern XSYS_API uint32_t xhost_counterSource;
// Chooses the source on the first call in the process and returns the published word; later calls return it.
XSYS_API uint32_t xhost_counter_choose(void) noexcept;
// Ticks per second of the chosen source, as far as the choice could tell (the library calibrates its own).
XSYS_API uint64_t xhost_counter_nominalRate(void) noexcept;
// Runs `prepare` in the thread that calls fork() before it forks, `parent` and `child` after it on either side.
XSYS_API int32_t xhost_thread_atFork(void (*prepare)(void), void (*parent)(void), void (*child)(void)) noexcept;

} // extern "C"

namespace xhost {

constexpr uint32_t kCounterMonotonic = 1;
constexpr uint32_t kCounterTsc = 0x100;
constexpr uint32_t kCounterShiftMask = 0xff;

inline uint64_t monotonic_ticks() noexcept
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The TSC reading is not fenced, which would double its cost: a reading may run a few cycles ahead of the
// instructions before it, the lock's take among them. The record path holds each written time to the last one
// written (core/reservation.h), so the stream stays in time order all the same. The upper and lower halves
// written into a record always come from one reading.
inline uint64_t counter_read() noexcept
{
    uint32_t source = __atomic_load_n(&xhost_counterSource, __ATOMIC_RELAXED);
    if (__builtin_expect(source == 0, 0)) {
        source = xhost_counter_choose();
    }
    if (__builtin_expect((source & kCounterTsc) != 0, 1)) {
        return __rdtsc() >> (source & kCounterShiftMask);
    }
    return monotonic_ticks();
}

// Each library that includes this keeps its own copy of the id (hidden, initial-exec TLS: one load relative to
// the thread pointer), filled from the host on a thread's first use and emptied in a forked child, whose one
// thread has a new id.
inline thread_local uint32_t t_cachedThreadId __attribute__((tls_model("initial-exec"))) = 0;

inline void forget_cached_thread_id() noexcept { t_cachedThreadId = 0; }

// Registered by whichever thread comes first, without a guard that others would wait on: a thread forked while
// another held such a guard would find it held for ever in the child.
inline int32_t g_forgetRegistered = 0;

__attribute__((noinline)) inline uint32_t fetch_thread_id() noexcept
{
    if (__atomic_load_n(&g_forgetRegistered, __ATOMIC_RELAXED) == 0 &&
        __atomic_exchange_n(&g_forgetRegistered, 1, __ATOMIC_RELAXED) == 0) {
        (void)pthread_atfork(nullptr, nullptr, forget_cached_thread_id);
    }
    t_cachedThreadId = xsys_thread_currentId();
    return t_cachedThreadId;
}

// Gives the core to another thread, for a waiter whose spin did not end: the thread it waits for may be off its
// core.
inline void yield_core() noexcept { (void)sched_yield(); }

inline uint32_t current_thread_id() noexcept
{
    const uint32_t id = t_cachedThreadId;
    return __builtin_expect(id != 0, 1) ? id : fetch_thread_id();
}

} // namespace xhost
