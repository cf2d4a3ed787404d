// Thread ids and priorities. The id is the kernel thread id, cached per thread so the record path makes no
// system call. Priorities live on a 1..9 scale laid over the thread's nice value: nice = 4 * (4 - priority),
// so 4 is nice 0, 7 is nice -12, 9 is nice -20 and 1 is nice 12; reading rounds to the nearest step. Since a step
// covers several nice values, each thread remembers the nice value behind the priority it read last, and putting
// that priority back restores exactly that nice value.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "xsys.h"

namespace {

__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_threadId = 0;

// The last xsys_thread_getCurrentPriority of this thread: the priority it reported and the nice value behind it,
// until a set of that priority puts the nice value back.
struct ReadPriority {
    bool held = false;
    int32_t priority = 0;
    int nice = 0;
};
thread_local ReadPriority t_read;

constexpr int32_t kLowest = 1;
constexpr int32_t kHighest = 9;

int nice_of(int32_t priority) noexcept
{
    return 4 * (XSYS_PRIORITY_NORMAL - priority);
}

int32_t priority_of(int nice) noexcept
{
    const int steps = (nice + (nice >= 0 ? 2 : -2)) / 4;
    const int32_t priority = XSYS_PRIORITY_NORMAL - steps;
    return priority < kLowest ? kLowest : priority > kHighest ? kHighest : priority;
}

// A forked child runs on a new thread id; its one thread must not keep reporting the parent's.
void forget_id_in_child() noexcept
{
    t_threadId = 0;
}

uint32_t fetch_id() noexcept
{
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_id_in_child) == 0;
    (void)registered;
    t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_threadId;
}

// Reads the nice value of thread `threadId`; false when the thread cannot be asked.
bool read_nice(uint32_t threadId, int* nice) noexcept
{
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    if (value == -1 && errno != 0)
        return false;
    *nice = value;
    return true;
}

// A thread of this process that is not on its way out. A joined thread can still be listed for a moment, since
// the join returns before the kernel releases the thread; by then the kernel has marked it exiting (PF_EXITING in
// the flags, the ninth field of its stat line), so that mark counts as ended.
bool is_own_live_thread(uint32_t threadId) noexcept
{
    constexpr unsigned kExiting = 0x4;
    char path[48];
    snprintf(path, sizeof path, "/proc/self/task/%u/stat", threadId);
    FILE* file = fopen(path, "re");
    if (file == nullptr)
        return false;
    char line[512];
    const size_t length = fread(line, 1, sizeof line - 1, file);
    fclose(file);
    line[length] = '\0';
    // The command name in parentheses may hold anything; the fields go on after its last ')'.
    const char* fields = strrchr(line, ')');
    char state = 0;
    unsigned flags = 0;
    if (fields == nullptr || sscanf(fields + 1, " %c %*d %*d %*d %*d %*d %u", &state, &flags) != 2)
        return false;
    return state != 'Z' && state != 'X' && (flags & kExiting) == 0;
}

} // namespace

extern "C" XSYS_API int32_t xhost_thread_atFork(void (*prepare)(void), void (*parent)(void),
                                                void (*child)(void)) noexcept
{
    return pthread_atfork(prepare, parent, child) == 0 ? 0 : XSYS_E_FAILED;
}

extern "C" XSYS_API uint32_t xsys_thread_currentId(void) noexcept
{
    const uint32_t id = t_threadId;
    return __builtin_expect(id != 0, 1) ? id : fetch_id();
}

extern "C" XSYS_API uint32_t xsys_process_currentId(void) noexcept
{
    return static_cast<uint32_t>(getpid());
}

extern "C" XSYS_API int32_t xsys_thread_queryPriority(uint32_t threadId, int32_t* priority) noexcept
{
    if (priority == nullptr || threadId == 0)
        return XSYS_E_INVALID;
    int nice;
    // Asked again after the read: a thread that ends meanwhile may have handed its id to another process.
    if (!is_own_live_thread(threadId) || !read_nice(threadId, &nice) || !is_own_live_thread(threadId))
        return XSYS_E_INVALID;
    *priority = priority_of(nice);
    return 0;
}

extern "C" XSYS_API int32_t xsys_thread_getCurrentPriority(int32_t* priority) noexcept
{
    if (priority == nullptr)
        return XSYS_E_INVALID;
    int nice;
    if (!read_nice(xsys_thread_currentId(), &nice))
        return XSYS_E_FAILED;
    *priority = priority_of(nice);
    t_read = ReadPriority{true, *priority, nice};
    return 0;
}

// The priority read last goes back to the exact nice value it was read from; any other is left alone when the
// thread is at its step already, so putting back a priority never moves a thread whose raise was refused.
extern "C" XSYS_API int32_t xsys_thread_setCurrentPriority(int32_t priority) noexcept
{
    if (priority < kLowest || priority > kHighest)
        return XSYS_E_INVALID;
    const bool restoring = t_read.held && t_read.priority == priority;
    const int wanted = restoring ? t_read.nice : nice_of(priority);
    if (restoring)
        t_read.held = false;
    const uint32_t id = xsys_thread_currentId();
    int nice;
    if (read_nice(id, &nice) && (restoring ? nice == wanted : priority_of(nice) == priority))
        return 0;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(id), wanted) == 0)
        return 0;
    return errno == EPERM || errno == EACCES ? 0 : XSYS_E_FAILED;
}
