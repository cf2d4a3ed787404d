// The marks of the threads placing a record without the buffer lock. A thread sets its mark before it reads the
// reservation word and clears it once its record is whole, so a thread that closed the word can wait for the
// records already reserved to be finished before it touches the buffer. Each thread has a mark on a line of its
// own, claimed on its first record and given back when it ends; threads beyond the marks share a counter.
#pragma once

#include <cstdint>

namespace xdiag {

struct alignas(64) WriterMark {
    uint32_t busy; // a thread's own mark: 0 or 1; the shared one: how many threads are inside
};

inline thread_local WriterMark* t_writerMark __attribute__((tls_model("initial-exec"))) = nullptr;

// The calling thread's mark, claimed on its first call; the shared mark when every own mark is taken.
WriterMark* claim_writer_mark() noexcept;
extern WriterMark shared_writer_mark;

// Holds the calling thread's mark from construction to destruction.
class WriterPass {
public:
    WriterPass() noexcept : mark_(t_writerMark != nullptr ? t_writerMark : claim_writer_mark())
    {
        if (__builtin_expect(mark_ == &shared_writer_mark, 0)) {
            __atomic_fetch_add(&mark_->busy, 1u, __ATOMIC_SEQ_CST);
        } else {
            __atomic_store_n(&mark_->busy, 1u, __ATOMIC_RELAXED);
        }
    }
    ~WriterPass()
    {
        if (__builtin_expect(mark_ == &shared_writer_mark, 0)) {
            __atomic_fetch_sub(&mark_->busy, 1u, __ATOMIC_RELEASE);
        } else {
            __atomic_store_n(&mark_->busy, 0u, __ATOMIC_RELEASE);
        }
    }
    WriterPass(const WriterPass&) = delete;
    WriterPass& operator=(const WriterPass&) = delete;

private:
    WriterMark* mark_;
};

// Waits until every thread that set its mark before the caller closed the reservation word has cleared it. A
// writer's mark precedes its compare-and-swap on the word, so one that reserved before the close is seen.
void wait_for_marked_writers() noexcept;

// In a forked child: the parent's other threads are gone, and so are their marks.
void forget_other_writers() noexcept;

} // namespace xdiag
