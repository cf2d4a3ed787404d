// The marks of the threads placing a record without the buffer lock. A thread raises its mark before it reads the
// reservation word and again once its record is whole, so the mark is odd while a record is under way, and a
// thread that closed the word can wait for the records already reserved to be finished before it touches them.
// Each thread has a mark on a line of its own, claimed on its first record and given back when it ends; threads
// beyond the marks share a counter of those inside.
#pragma once

#include <cstdint>

namespace xdiag {

struct alignas(64) WriterMark {
    uint32_t passes; // a thread's own mark: odd while it is inside; the shared one: how many threads are inside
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
            __atomic_fetch_add(&mark_->passes, 1u, __ATOMIC_SEQ_CST);
        } else {
            raise_own<__ATOMIC_RELAXED>();
        }
    }
    ~WriterPass()
    {
        if (__builtin_expect(mark_ == &shared_writer_mark, 0)) {
            __atomic_fetch_sub(&mark_->passes, 1u, __ATOMIC_RELEASE);
        } else {
            raise_own<__ATOMIC_RELEASE>();
        }
    }
    WriterPass(const WriterPass&) = delete;
    WriterPass& operator=(const WriterPass&) = delete;

private:
    // Only the owner writes its mark, so a plain load and store raise it.
    template <int Order>
    void raise_own() noexcept
    {
        __atomic_store_n(&mark_->passes, __atomic_load_n(&mark_->passes, __ATOMIC_RELAXED) + 1u, Order);
    }

    WriterMark* mark_;
};

// Waits until every thread that was inside when the caller closed the reservation word has left the record it was
// on. A writer's mark precedes its compare-and-swap on the word, so one that reserved before the close is seen; one
// that goes on with further records once the word is open again holds up the wait by one record at most.
void wait_for_marked_writers() noexcept;

// True once a thread has had to take the shared mark, whose count of threads inside may never fall to 0 while
// many threads record: a wait that lets records go on must not rely on it.
bool writers_share_a_mark() noexcept;

// In a forked child: the parent's other threads are gone, and so are their marks.
void forget_other_writers() noexcept;

} // namespace xdiag
