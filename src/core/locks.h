// The library's locks and the scope guards through which every operation takes them. The buffer lock exists from
// xdiag_trace_ready to shutdown and guards the parts, cursors and record counter (a holder first shuts the
// lock-free reservation out, and lets it in again as it leaves); the configuration lock exists
// while the library is initialised and guards registry, tasks, identity and the cached document; the log-part lock
// exists with the buffer lock and keeps a buffer rebuild off a part the log writer is still writing. Log-part lock
// before buffer lock before configuration lock, never the other way round.
#pragma once

#include <cstdint>
#include <optional>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "host/fast_os.h"
#include "host/combining_lock.h"
#include "host/lock_word.h"

namespace xdiag {

inline xdiag_trace_system& trace_system() noexcept { return __xdiag_trace_system; }

// The buffer lock lives beside the exported record, not in it, each of the two words on a cache line of its own:
// a record call reads the flag before it takes the lock, and that read must not pull the lock's line away from
// the thread that holds it. It is a combining lock (host/combining_lock.h): its holder writes the records of the
// threads waiting for it, so the stream always has one writer.
alignas(64) extern xhost::CombiningLock buffer_lock;
alignas(64) extern int32_t buffer_lock_constructed;
extern xsys_mutex log_part_lock;

inline bool buffer_lock_exists() noexcept { return load_acquire(buffer_lock_constructed) != 0; }

// Non-zero while the thread is inside a section of the buffer lock, from before its take to after its release. A
// signal handler that interrupts such a section on the same thread finds it set: it must neither wait for the
// lock (its own thread holds it or is queued for it) nor write into a stream that is half-way through a change.
inline thread_local uint32_t t_bufferSection __attribute__((tls_model("initial-exec"))) = 0;

// Marks the calling thread's buffer-lock section; nested() tells a call that interrupted one.
class BufferSection {
public:
    BufferSection() noexcept : nested_(t_bufferSection != 0)
    {
        t_bufferSection = 1;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    ~BufferSection()
    {
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        t_bufferSection = nested_ ? 1u : 0u;
    }
    BufferSection(const BufferSection&) = delete;
    BufferSection& operator=(const BufferSection&) = delete;

    bool nested() const noexcept { return nested_; }

private:
    bool nested_;
};

// The lock-free reservation's halves that every holder of the buffer lock calls (core/lockfree_reservation.h):
// the first after taking the lock, or before it first touches the write part, the second before letting go of it.
// Both do nothing when the word is already as they would leave it.
void close_reservation() noexcept;
void open_reservation() noexcept;

// The drain's move off the write part while records go on: the writers are sent to the next part in one swap of
// the reservation word, and once the records still being written into the old one are whole, *filled holds how
// many bytes they take (0: the part is empty and nothing moved). False when the word is closed, or when threads
// beyond the writer marks record: the caller then closes it.
bool hand_over_write_part(uint32_t* filled) noexcept;

// A record under the lock that needs `needed` bytes: moves the writers to the next part in the same way when the
// write part cannot take them, so that the record can then be placed without the lock. False when it must go the
// locked way: the word is closed or out of step, or not even an empty part is big enough.
bool make_room_beside_writers(uint32_t needed) noexcept;

// Records refused because their call interrupted a buffer-lock section on its own thread.
extern uint64_t nested_record_drops;

inline void count_nested_drop() noexcept { __atomic_fetch_add(&nested_record_drops, uint64_t(1), __ATOMIC_RELAXED); }

// Holds the buffer lock for the operations that work on the buffer itself (drain, initialisation, readiness,
// shutdown): it waits its turn behind the records queued before it and is handed the lock. Before
// xdiag_trace_ready nothing is locked and callers keep calls apart. A call that interrupted a buffer-lock section
// on its own thread fails instead of waiting for itself. Records placed without the lock stop for the whole hold,
// unless the holder works on parts other than the write part until it calls close_reservation() itself.
class BufferGuard {
public:
    enum class Writers { kStop, kRunOnOtherParts };

    explicit BufferGuard(Writers writers = Writers::kStop) noexcept
    {
        if (section_.nested()) {
            status_ = XSYS_E_FAILED;
        } else if (buffer_lock_exists()) {
            status_ = xhost::combining_hold(&buffer_lock);
            locked_ = status_ > 0;
            if (locked_) {
                status_ = 0;
                if (writers == Writers::kStop) {
                    close_reservation();
                }
            }
        }
    }
    ~BufferGuard() { release(); }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

    // A negative status: the wait failed and the lock is not held.
    int32_t status() const noexcept { return status_; }
    bool failed() const noexcept { return status_ < 0; }
    void release() noexcept
    {
        if (locked_) {
            locked_ = false;
            open_reservation();
            xhost::combining_release(&buffer_lock);
        }
    }

private:
    BufferSection section_;
    int32_t status_ = 0;
    bool locked_ = false;
};

// Takes the configuration lock while the library is initialised, recording the held flag, and releases it on
// every way out of the scope.
class ConfigGuard {
public:
    ConfigGuard() noexcept
    {
        if (trace_system().initialized != 0) {
            status_ = xsys_mutex_wait(&trace_system().configLock, &held_);
        }
    }
    ~ConfigGuard() { release(); }
    ConfigGuard(const ConfigGuard&) = delete;
    ConfigGuard& operator=(const ConfigGuard&) = delete;

    // The wait's status, or 0 when no lock was taken.
    int32_t status() const noexcept { return status_; }
    bool failed() const noexcept { return status_ < 0; }
    void release() noexcept
    {
        if (held_ != 0) {
            held_ = 0;
            xsys_mutex_unlock(&trace_system().configLock);
        }
    }

private:
    int32_t status_ = 0;
    int32_t held_ = 0;
};

// Held by the log writer from the drain of a part until the part's write has returned, and by a buffer rebuild
// around the rebuild: the rebuild thus waits for that write instead of freeing or clearing the part under it.
// Record calls never take it, so a slow log stream holds up rebuilds only.
class LogPartGuard {
public:
    LogPartGuard() noexcept
    {
        if (buffer_lock_exists()) {
            status_ = xsys_mutex_wait(&log_part_lock, &held_);
        }
    }
    ~LogPartGuard()
    {
        if (held_ != 0) {
            xsys_mutex_unlock(&log_part_lock);
        }
    }
    LogPartGuard(const LogPartGuard&) = delete;
    LogPartGuard& operator=(const LogPartGuard&) = delete;

    int32_t status() const noexcept { return status_; }
    bool failed() const noexcept { return status_ < 0; }

private:
    int32_t status_ = 0;
    int32_t held_ = 0;
};

// What a buffer rebuild holds: the log-part lock, then the buffer lock, which is not waited for when the first
// wait failed; the first failure is the status.
class RebuildGuard {
public:
    RebuildGuard() noexcept
    {
        if (!parts_.failed()) {
            buffer_.emplace();
        }
    }
    RebuildGuard(const RebuildGuard&) = delete;
    RebuildGuard& operator=(const RebuildGuard&) = delete;

    int32_t status() const noexcept { return buffer_ ? buffer_->status() : parts_.status(); }
    bool failed() const noexcept { return status() < 0; }

private:
    LogPartGuard parts_;
    std::optional<BufferGuard> buffer_;
};

} // namespace xdiag
