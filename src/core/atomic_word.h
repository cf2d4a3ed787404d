// Relaxed access to the words that clients and other threads read or write without a lock: a channel's switch
// word and id, the exclusion fields, task slots read by the lock-free lookup. A reader sees the old or the new
// value of one aligned word, and the thread sanitizer sees an atomic access rather than a race.
#pragma once

namespace xdiag {

template <typename T>
inline T load_relaxed(const T& word) noexcept
{
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

template <typename T>
inline void store_relaxed(T& word, T value) noexcept
{
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

template <typename T>
inline T load_acquire(const T& word) noexcept
{
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

template <typename T>
inline void store_release(T& word, T value) noexcept
{
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

} // namespace xdiag
