// Task names: a fixed table of 100 slots in the trace-system record, keyed by thread id, with a high-water mark
// that never shrinks. Set, clear and listing take the configuration lock; the lookup by id takes none so that it
// never blocks, which is why slot ids and the mark are written and read with relaxed atomics.
#include <cstring>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "core/locks.h"
#include "records/name_records.h"

namespace xdiag {
namespace {

constexpr size_t name_room = XDIAG_TASK_NAME_SIZE - 1;

int32_t used_slots() noexcept
{
    const int32_t count = load_relaxed(trace_system().taskCount);
    return count < 0 ? 0 : count > XDIAG_MAX_TASKS ? XDIAG_MAX_TASKS : count;
}

// The slot of `thread`, else the first empty one below the mark, else a new one at the mark; null when full.
xdiag_trace_task* find_slot(uint32_t thread) noexcept
{
    xdiag_trace_system& system = trace_system();
    const int32_t used = used_slots();
    xdiag_trace_task* empty = nullptr;
    for (int32_t i = 0; i < used; ++i) {
        xdiag_trace_task& slot = system.tasks[i];
        if (slot.threadId == thread) {
            return &slot;
        }
        if (empty == nullptr && slot.threadId == 0) {
            empty = &slot;
        }
    }
    if (empty != nullptr) {
        return empty;
    }
    if (used < XDIAG_MAX_TASKS) {
        store_relaxed(system.taskCount, used + 1);
        return &system.tasks[used];
    }
    return nullptr;
}

uint32_t thread_or_caller(uint32_t thread) noexcept { return thread != 0 ? thread : xsys_thread_currentId(); }

} // namespace
} // namespace xdiag

extern "C" {

int32_t xdiag_traceSetTaskName(uint32_t thread, const char* name) noexcept
{
    using namespace xdiag;
    ConfigGuard lock;
    if (lock.failed()) {
        return lock.status();
    }
    const uint32_t id = thread_or_caller(thread);
    xdiag_trace_task* slot = find_slot(id);
    if (slot == nullptr) {
        return lock.status();
    }
    // Byte 31 is never written non-zero, so a lock-free reader always finds the end of the text within the slot.
    size_t length = 0;
    if (name != nullptr) {
        while (length < name_room && name[length] != '\0') {
            ++length;
        }
        std::memcpy(slot->name, name, length);
    }
    std::memset(slot->name + length, 0, XDIAG_TASK_NAME_SIZE - length);
    store_relaxed(slot->threadId, id);
    trace_system().systemInfoValid = 0;
    char named[XDIAG_TASK_NAME_SIZE];
    std::memcpy(named, slot->name, sizeof named);
    lock.release();
    emit_name_record(XDIAG_NAME_TASK_SET, id, named, XDIAG_TASK_NAME_SIZE);
    return lock.status();
}

int32_t xdiag_traceClearTaskName(uint32_t thread) noexcept
{
    using namespace xdiag;
    ConfigGuard lock;
    if (lock.failed()) {
        return lock.status();
    }
    const uint32_t id = thread_or_caller(thread);
    xdiag_trace_task* slot = find_slot(id);
    if (slot == nullptr) {
        return lock.status();
    }
    store_relaxed(slot->threadId, uint32_t(0));
    slot->name[0] = '\0';
    trace_system().systemInfoValid = 0;
    lock.release();
    emit_name_record(XDIAG_NAME_TASK_CLEARED, id, nullptr, 1);
    return lock.status();
}

int32_t xdiag_trace_getTaskNameById(uint32_t thread, const char** result) noexcept
{
    using namespace xdiag;
    if (result == nullptr) {
        return 0;
    }
    const char* found = nullptr;
    xdiag_trace_system& system = trace_system();
    const int32_t used = used_slots();
    for (int32_t i = 0; i < used; ++i) {
        if (load_relaxed(system.tasks[i].threadId) == thread) {
            found = system.tasks[i].name;
        }
    }
    *result = found;
    return 0;
}

int32_t xdiag_trace_getTasks(int32_t* count, xdiag_trace_task* tasks) noexcept
{
    using namespace xdiag;
    ConfigGuard lock;
    if (lock.failed() || count == nullptr) {
        return lock.status();
    }
    const xdiag_trace_system& system = trace_system();
    const int32_t capacity = *count;
    const int32_t used = used_slots();
    int32_t listed = 0;
    for (int32_t i = 0; i < used && listed < capacity; ++i) {
        const xdiag_trace_task& slot = system.tasks[i];
        if (slot.threadId == 0) {
            continue;
        }
        if (tasks != nullptr) {
            xdiag_trace_task& entry = tasks[listed];
            entry.threadId = slot.threadId;
            // Up to and including the NUL: the caller's bytes after it stay as they were.
            const size_t length = strnlen(slot.name, name_room);
            std::memcpy(entry.name, slot.name, length);
            entry.name[length] = '\0';
        }
        ++listed;
    }
    *count = listed;
    return lock.status();
}

} // extern "C"
