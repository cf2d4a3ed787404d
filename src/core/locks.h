// The library's locks and the scope guards through which every operation takes them. The buffer lock exists from
// xdiag_trace_ready to shutdown and is held by the rare callers that work on the buffer as a whole (drain,
// lifecycle, the log writer through the drain); record calls never take it (docs/concurrency.md). The
// configuration lock exists while the library is initialised and guards registry, tasks, identity and the cached
// document; the log-part lock exists with the buffer lock and keeps a buffer rebuild off a part the log writer is
// still writing. Log-part lock before buffer lock before configuration lock, never the other way round.
#pragma once

#include <cstdint>
#include <optional>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "core/reservation.h"

namespace xdiag {

extern xsys_mutex buffer_lock;
extern int32_t buffer_lock_constructed;
extern xsys_mutex log_part_lock;

inline bool buffer_lock_exists() noexcept { return load_acquire(buffer_lock_constructed) != 0; }

// Non-zero while the thread is inside a call that holds the buffer lock. A signal handler that interrupts such a
// call on the same thread and calls one itself finds it set and fails rather than wait for its own thread.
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

// Closes the word for a lifecycle call and waits until every record already reserved is whole; records that
// come meanwhile are dropped and counted. The caller holds the buffer lock (or there is none yet).
void close_word() noexcept;

// Opens the word on parts that hold no record: part 0, offset 0, the next record numbered `sequence`, every
// part's account cleared. No record may be under way: the caller closed the word, or is a fork's child.
void open_word_on_new_buffer(uint32_t sequence) noexcept;

// Opens the word again as it was closed, when the buffer is still in place and active.
void reopen_word() noexcept;

// Brings the exported view (recordCount, lastTimeHigh, write index and part, the write part's cursor) up to the
// word, as of now.
void show_word() noexcept;

// The next drain call starts a drain loop of its own, as a log call's first does; reset_drain_loop() for a caller
// that holds the buffer lock.
void begin_drain_loop() noexcept;
void reset_drain_loop() noexcept;

// `active`, which the record path reads without a lock.
inline void set_active(int32_t active) noexcept { store_relaxed(trace_system().active, active); }

// Holds the buffer lock for the operations that work on the buffer as a whole. Before xdiag_trace_ready nothing
// is locked and callers keep calls apart. A call that interrupted a buffer-lock section on its own thread fails
// instead of waiting for itself.
class BufferGuard {
public:
    BufferGuard() noexcept
    {
        if (section_.nested()) {
            status_ = XSYS_E_FAILED;
        } else if (buffer_lock_exists()) {
            status_ = xsys_mutex_wait(&buffer_lock, &held_);
            status_ = status_ < 0 ? status_ : 0;
        }
    }
    ~BufferGuard() { release(); }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

    // A negative status: the wait failed and the lock is not held.
    int32_t status() const noexcept { return status_; }
    bool failed() const noexcept { return status_ < 0; }
    // Record calls that waited for a lifecycle call made under this lock go on from here.
    void release() noexcept
    {
        if (!section_.nested() && load_relaxed(lifecycle_busy) != 0) {
            store_release(lifecycle_busy, 0u);
        }
        if (held_ != 0) {
            held_ = 0;
            (void)xsys_mutex_unlock(&buffer_lock);
        }
    }

private:
    BufferSection section_;
    int32_t status_ = 0;
    int32_t held_ = 0;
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
