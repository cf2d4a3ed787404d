/* xsys.h - the runtime's system services as the trace library sees them.
 *
 * A small stand-in for the runtime's own system library: recursive locks, memory, a timer, thread priorities,
 * sleeping, one-time initialisation, a cleanup stack, hooks on formatted console output, and the operating-system
 * queries the trace library needs (the tick counter, thread ids, thread priorities). Lives in libxhost.
 *
 * Conventions, once for every function here:
 *  - Every operation that can fail returns an int32_t status: negative is failure, zero or positive is success.
 *    Callers test only the sign. XSYS_E_* below are the host's own failure codes.
 *  - Objects (xsys_mutex, xsys_timer) belong to the caller, who embeds them; the host never frees them.
 *  - Every function may be called from any thread unless its comment says otherwise.
 *  - Test support: xsys_fault_inject makes chosen services fail on purpose; unarmed it costs one branch.
 */
#ifndef XSYS_H
#define XSYS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(XHOST_BUILD)
#    define XSYS_API __declspec(dllexport)
#  else
#    define XSYS_API __declspec(dllimport)
#  endif
#else
#  define XSYS_API __attribute__((visibility("default")))
#endif

/* C++ callers learn that no host call throws; the host's definitions are noexcept to match. */
#ifdef __cplusplus
#  define XSYS_NOEXCEPT noexcept
#else
#  define XSYS_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host failure codes (all negative). */
#define XSYS_E_FAILED   ((int32_t)0x80010001) /* generic failure of a system call */
#define XSYS_E_NOMEMORY ((int32_t)0x80010002) /* no block of that size */
#define XSYS_E_INVALID  ((int32_t)0x80010003) /* an argument the service cannot use */
#define XSYS_E_EOF      ((int32_t)0x80010004) /* read past the end of a stream that has no more */
#define XSYS_E_IO       ((int32_t)0x80010005) /* a stream or file operation failed */

/* ---- Locks --------------------------------------------------------------------------------------------------- */

/* A recursive lock that counts levels. Embeddable; its bytes are the host's. Zero bytes are not a usable lock:
 * construct it first. */
typedef struct xsys_mutex {
    union {
        uint64_t align_;
        unsigned char bytes[64];
    } opaque;
} xsys_mutex;

/* Makes `mutex` usable. `kind` and `flags` are reserved and must be 0. */
XSYS_API int32_t xsys_mutex_construct(xsys_mutex* mutex, int32_t kind, int32_t flags) XSYS_NOEXCEPT;
/* Releases the lock's resources. The lock must not be held by any thread. */
XSYS_API int32_t xsys_mutex_destruct(xsys_mutex* mutex) XSYS_NOEXCEPT;
/* Blocks until the calling thread owns the lock; a thread that owns it already takes one more level.
 * With a non-null `held`, *held is set non-zero exactly when the lock was taken and must be released.
 * A negative status means the lock is not owned by this wait. */
XSYS_API int32_t xsys_mutex_wait(xsys_mutex* mutex, int32_t* held) XSYS_NOEXCEPT;
/* Releases one level of ownership. Only the owner may call it. */
XSYS_API int32_t xsys_mutex_unlock(xsys_mutex* mutex) XSYS_NOEXCEPT;

/* ---- Memory -------------------------------------------------------------------------------------------------- */

/* Allocates `size` bytes aligned to at least 16 into *block; XSYS_E_NOMEMORY (and *block null) when refused. */
XSYS_API int32_t xsys_memory_alloc_internal(size_t size, void** block) XSYS_NOEXCEPT;
/* As xsys_memory_alloc_internal, with every byte zero. A large block comes as fresh pages of the system's, which
 * are zero already, so asking for one costs no write over it; or it is the block last given back through
 * xsys_memory_freeZeroed_internal, when that holds `size` bytes; its pages past `size` are given back to the
 * system when `size` is less than half of it. A refused request frees that kept block too. */
XSYS_API int32_t xsys_memory_allocZeroed_internal(size_t size, void** block) XSYS_NOEXCEPT;
/* Frees *block, which the caller has made all zero again, and sets it to null. The block that
 * xsys_memory_allocZeroed_internal handed out last is kept instead (in place of any kept before), with its pages
 * present, for the next zeroed request it can hold; any other block is freed as xsys_memory_free_internal does. */
XSYS_API int32_t xsys_memory_freeZeroed_internal(void** block) XSYS_NOEXCEPT;
/* Makes every page of the all-zero range [block, block + size) present and writable now, as a write would, so
 * that later writes into it take no page fault; its bytes stay zero. XSYS_E_INVALID for a null block. */
XSYS_API int32_t xsys_memory_populateZeroed_internal(void* block, size_t size) XSYS_NOEXCEPT;
/* Gives the pages that lie wholly inside [block, block + size) of a block from this allocator back to the system;
 * they read as zero afterwards and take a fault when next written. The bytes of the partial pages at either end
 * are kept. XSYS_E_INVALID for a null block, XSYS_E_FAILED (the bytes unchanged) when the system refuses. */
XSYS_API int32_t xsys_memory_discard_internal(void* block, size_t size) XSYS_NOEXCEPT;
/* Frees *block and sets it to null; a null *block is accepted and does nothing. */
XSYS_API int32_t xsys_memory_free_internal(void** block) XSYS_NOEXCEPT;
/* Fills `count` bytes at `destination` with `value`. */
XSYS_API int32_t xsys_memory_fill(uint8_t value, size_t count, void* destination) XSYS_NOEXCEPT;

/* ---- Time and threads ---------------------------------------------------------------------------------------- */

/* The operating system's 64-bit monotonic tick counter. No lock, no allocation. */
XSYS_API uint64_t xsys_counter_read(void) XSYS_NOEXCEPT;
/* The real-time clock: nanoseconds since 1970-01-01 UTC, negative before it. No lock, no allocation, and on this
 * platform no system call either (the kernel maps the clock into the process). */
XSYS_API int64_t xsys_realtime_read(void) XSYS_NOEXCEPT;
/* Test support: `ns` is added to every later reading of xsys_realtime_read, as if the clock had been set; 0 takes
 * the offset away again. */
XSYS_API void xsys_realtime_setOffset(int64_t ns) XSYS_NOEXCEPT;
/* The operating system's 32-bit id of the calling thread (never 0). Cached per thread after the first call. */
XSYS_API uint32_t xsys_thread_currentId(void) XSYS_NOEXCEPT;
/* The operating system's id of the calling process. A system call: read it once and keep it. */
XSYS_API uint32_t xsys_process_currentId(void) XSYS_NOEXCEPT;
/* The priority of the live thread `threadId` of this process, on the scale of xsys_thread_setCurrentPriority.
 * Negative when no such thread can be queried (it has ended, or it is not ours). */
XSYS_API int32_t xsys_thread_queryPriority(uint32_t threadId, int32_t* priority) XSYS_NOEXCEPT;

/* A timer object; `kind` of xsys_timer_init is reserved and must be 0. */
typedef struct xsys_timer {
    uint64_t ticksPerSecond;
    int32_t initialized;
} xsys_timer;
XSYS_API int32_t xsys_timer_init(xsys_timer* timer, int32_t kind) XSYS_NOEXCEPT;
/* Ticks per second of the timer's clock into *rate. */
XSYS_API int32_t xsys_timer_getTimerTicksPerSecond(xsys_timer* timer, uint64_t* rate) XSYS_NOEXCEPT;

/* Thread priorities on a small scale: 1 lowest, 4 normal, 7 raised, 9 highest. A raise the system refuses
 * is harmless: the call still succeeds and the thread keeps running as it was. */
#define XSYS_PRIORITY_NORMAL 4
#define XSYS_PRIORITY_RAISED 7
/* Writes the calling thread's priority into *priority; leaves the caller's preset when it cannot tell. The thread
 * remembers what lies behind the value: setting that same priority next (other priorities may come between)
 * restores the thread's scheduling exactly as it was read, although several system values share one step. */
XSYS_API int32_t xsys_thread_getCurrentPriority(int32_t* priority) XSYS_NOEXCEPT;
XSYS_API int32_t xsys_thread_setCurrentPriority(int32_t priority) XSYS_NOEXCEPT;

/* Returns after about `seconds` seconds. */
XSYS_API int32_t xsys_sleep(double seconds) XSYS_NOEXCEPT;

/* Runs function(argument) exactly once for `flag`, even when several threads arrive together; threads that
 * arrive while it runs return only after it has finished. *flag is non-zero afterwards (stored with release
 * order, so a caller that reads it non-zero with acquire order sees what the function wrote). Callers test the
 * flag themselves and call only while it reads zero. Returns the function's status the first time, else 0. */
typedef int32_t (*xsys_onceFunction)(void* argument);
XSYS_API int32_t xsys_initializeOnce(xsys_onceFunction function, void* argument, int32_t* flag) XSYS_NOEXCEPT;

/* ---- Cleanup stack ------------------------------------------------------------------------------------------- */

/* One entry of a caller's cleanup stack: two words the runtime uses to classify the entry (0 and 49 for a
 * buffered stream), the object, and the function that releases it. */
typedef struct xsys_cleanupEntry {
    int32_t kind;
    int32_t code;
    void* object;
    void (*cleanup)(void* object);
} xsys_cleanupEntry;

/* Runs the cleanups of entries count-1 down to 0 and leaves *status as it was. `mode` is -1 (run all). */
XSYS_API int32_t xsys_cleanupExecute_(xsys_cleanupEntry* stack, int32_t count, int32_t* status,
                                      int32_t mode) XSYS_NOEXCEPT;

/* ---- Formatted console output and its hooks ------------------------------------------------------------------ */

/* A hook receives every narrow formatted console output as (context, format, arguments). */
typedef int32_t (*xsys_printfAHook)(void* context, const char* format, va_list arguments);

typedef struct xsys_printfAHookEntry {
    xsys_printfAHook hook; /* null: no hook in this entry */
    void* context;
} xsys_printfAHookEntry;

#define XSYS_PRINTF_HOOK_COUNT 3
typedef struct xsys_printfAHooks {
    xsys_printfAHookEntry entries[XSYS_PRINTF_HOOK_COUNT];
} xsys_printfAHooks;

/* Fills `table` with the hooks installed now. */
XSYS_API int32_t xsys_printfAHooks_init(xsys_printfAHooks* table) XSYS_NOEXCEPT;
/* Installs a copy of `table`; from then on xsys_printfA hands every output to its non-null entries, in order. */
XSYS_API int32_t xsys_printfASetHooks(const xsys_printfAHooks* table) XSYS_NOEXCEPT;
/* The runtime's narrow formatted console output: prints to stdout and hands (context, format, arguments) to
 * every installed hook. Returns the number of characters printed, or a negative status. */
XSYS_API int32_t xsys_printfA(const char* format, ...) XSYS_NOEXCEPT
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* ---- Mapped files ------------------------------------------------------------------------------------------- */

/* A file mapped shared for reading and writing: what is stored into the mapping is the file's content, and stays
 * there when the process dies at any moment (not when the machine loses power before the pages are written back).
 * Embeddable; the members are the host's to set, the caller reads `base` and `size`. */
typedef struct xsys_mappedFile {
    uint8_t* base;      /* first byte of the file in memory, page-aligned; null while closed */
    uint64_t size;      /* bytes mapped, from the file's offset 0 */
    int32_t descriptor; /* the host's */
} xsys_mappedFile;

/* Creates the file at `path`, or empties an existing one, makes it `size` zero bytes with all of them allocated
 * on the disk (so that a store into the mapping never meets a full disk), and maps them. XSYS_E_NOMEMORY when the
 * disk or the address space cannot hold that size (a smaller size may work), XSYS_E_IO when the file cannot be
 * created, XSYS_E_INVALID for a null argument or size 0 (service "mappedFile_create"). On failure nothing is
 * mapped or open, and a file the call emptied is left empty. */
XSYS_API int32_t xsys_mappedFile_create(xsys_mappedFile* file, const char* path, uint64_t size) XSYS_NOEXCEPT;
/* Writes `count` bytes at `offset` of the open file, which grows when they reach beyond its end; bytes beyond the
 * mapping are not mapped. XSYS_E_IO when not all were written (service "mappedFile_write"). */
XSYS_API int32_t xsys_mappedFile_write(xsys_mappedFile* file, uint64_t offset, const void* bytes,
                                       size_t count) XSYS_NOEXCEPT;
/* Unmaps and closes; the file and its content stay. A closed file (base null) is accepted and does nothing. */
XSYS_API int32_t xsys_mappedFile_close(xsys_mappedFile* file) XSYS_NOEXCEPT;

/* ---- Fault injection (test support) -------------------------------------------------------------------------- */

/* After `skip` calls of `service` that succeed, the next `count` calls return `status` (negative) and do nothing.
 * Services: "memory_alloc", "mutex_construct", "mutex_wait", "timer_init", "timer_getTicks", "vector",
 * "stream_write", "stream_flush", "stream_read", "bufferedStream_new", "bufferedStream_setWindow",
 * "printfAHooks_init", "printfASetHooks", "mappedFile_create", "mappedFile_write". XSYS_E_INVALID for an unknown
 * service or a non-negative status. Thread-safe. */
XSYS_API int32_t xsys_fault_inject(const char* service, int32_t skip, int32_t count, int32_t status) XSYS_NOEXCEPT;
/* Disarms every service. */
XSYS_API void xsys_fault_clear(void) XSYS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* XSYS_H */
