// The trace-system record and the lifecycle: ready (buffer lock, document vector, first document), init (buffer
// build, and the first time the built-ins and the configuration lock) and shutdown. Everything lives in static
// storage and nothing runs at load time.
#include <cstring>

#include "xdiag.h"
#include "channels/catalogue.h"
#include "channels/registration.h"
#include "core/lifecycle.h"
#include "core/locks.h"
#include "core/recorder.h"
#include "core/time_anchor.h"
#include "host/lock_word.h"

extern "C" {

alignas(64) xdiag_trace_system __xdiag_trace_system;
int32_t xdiag_trace_unitTestServerStarted;
uint16_t xdiag_trace_unittestServerPort;
uint16_t xdiag_trace_udpPort;

} // extern "C"

namespace xdiag {

xsys_mutex buffer_lock;
int32_t buffer_lock_constructed = 0;
xsys_mutex log_part_lock;
xsys_mutex recorder_lock;

namespace {

// The locks the forking thread took before a fork, to let go of on both sides.
thread_local bool t_forkHeldParts = false;
thread_local bool t_forkHeldBuffer = false;
thread_local bool t_forkHeldRecorder = false;
thread_local bool t_forkHeldConfig = false;
bool fork_handlers_registered = false;

// Every lock is held across a fork, so the child's copy of the registry and of a log writer's part is never
// caught half-way through a change by a thread the child does not have. Records go on meanwhile: the child starts
// its buffer afresh (after_fork_in_child) rather than wait here for the parent's writers. A fork from inside a
// buffer section (a signal handler's) leaves the buffer alone rather than wait for itself.
void before_fork() noexcept
{
    xdiag_trace_system& system = trace_system();
    if (t_bufferSection == 0 && buffer_lock_exists()) {
        t_forkHeldParts = xsys_mutex_wait(&log_part_lock, nullptr) >= 0;
        t_forkHeldBuffer = xsys_mutex_wait(&buffer_lock, nullptr) >= 0;
        t_forkHeldRecorder = xsys_mutex_wait(&recorder_lock, nullptr) >= 0;
    }
    t_forkHeldConfig = system.initialized != 0 && xsys_mutex_wait(&system.configLock, nullptr) >= 0;
}

void let_go_after_fork(void (*adopt)(xsys_mutex*)) noexcept
{
    if (t_forkHeldConfig) {
        adopt(&trace_system().configLock);
        (void)xsys_mutex_unlock(&trace_system().configLock);
    }
    if (t_forkHeldRecorder) {
        adopt(&recorder_lock);
        (void)xsys_mutex_unlock(&recorder_lock);
    }
    if (t_forkHeldBuffer) {
        adopt(&buffer_lock);
        (void)xsys_mutex_unlock(&buffer_lock);
    }
    if (t_forkHeldParts) {
        adopt(&log_part_lock);
        (void)xsys_mutex_unlock(&log_part_lock);
    }
    t_forkHeldParts = t_forkHeldBuffer = t_forkHeldRecorder = t_forkHeldConfig = false;
}

void after_fork_in_parent() noexcept
{
    let_go_after_fork([](xsys_mutex*) {});
}

// How far into the host's block records may have written since it was last all zero, in bytes from its start.
uint64_t block_written = 0;

// Whether the buffer lies in the host's block (not in caller memory or a recorder file).
bool in_host_block() noexcept
{
    const xdiag_trace_system& system = trace_system();
    return system.bufferMemory != nullptr && system.buffers[0].begin == system.bufferMemory;
}

// Adds what the records have reached to block_written, with the word closed or in a fork's child before its parts
// are opened afresh: anywhere in a part the word has moved off (its ledger ends a lap), up to the offset in the
// write part, nothing in a part not reached yet.
void note_block_written() noexcept
{
    if (!in_host_block()) {
        return;
    }
    const xdiag_trace_system& system = trace_system();
    const uint8_t* const base = static_cast<const uint8_t*>(system.bufferMemory);
    const uint64_t state = state_of(read_word());
    for (uint32_t part = 0; part < XDIAG_BUFFER_PARTS; ++part) {
        const uint64_t reached = read_ledger(part).end != 0 ? load_relaxed(buffer_parts.size)
                                 : part == write_of(state)  ? offset_of(state)
                                                            : 0;
        const uint64_t end = uint64_t(system.buffers[part].begin - base) + reached;
        block_written = reached != 0 && end > block_written ? end : block_written;
    }
}

// The child's one thread has an id of its own, which its records must carry; the parent's waiters are gone, and
// so are its writers, whose records under way would never be whole in the child's copy: the child's buffer starts
// empty, its parts written afresh, with the numbering going on.
void after_fork_in_child() noexcept
{
    xhost::forget_cached_thread_id();
    note_process_id();
    // A child that shared its parent's recorder file would write its records over the parent's. Where it cannot
    // have a copy of its own, it records nothing.
    if (!recorder_keep_private_in_child()) {
        set_active(0);
    }
    if (t_forkHeldBuffer) {
        reset_drain_loop();
        if (trace_system().writeBuffer != nullptr) {
            note_block_written();
            open_word_on_new_buffer(sequence_of(state_of(read_word())));
        }
    }
    let_go_after_fork(xhost_mutex_adoptAfterFork);
}

// Carves `size` bytes at `base` into four parts whose size is a multiple of 4; the last 0 to 15 bytes stay over.
// `zeroed`: the block is all zero already (from the host's zeroed allocation), so clearing it would only write
// over every byte a second time.
void build_buffer(uint8_t* base, uint64_t size, bool zeroed) noexcept
{
    xdiag_trace_system& system = trace_system();
    const uint64_t partSize = (size / 16) * 4;
    note_process_id();
    recorder_before_build(base, partSize);
    // Every part begins with a zero end word before the rest is cleared, in whatever order memset goes: the
    // memory never shows a part whose first record is whole and whose later bytes are half cleared.
    for (int32_t i = 0; i < XDIAG_BUFFER_PARTS; ++i) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(base + i * partSize), 0u, __ATOMIC_RELAXED);
    }
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (!zeroed) {
        std::memset(base, 0, size);
    }
    system.bufferSize = partSize;
    for (int32_t i = 0; i < XDIAG_BUFFER_PARTS; ++i) {
        xdiag_trace_buffer& part = system.buffers[i];
        part.begin = base + i * partSize;
        part.cursor = part.begin;
        part.end = part.begin + partSize;
    }
    system.readIndex = -1;
    system.writeIndex = 0;
    system.writeBuffer = &system.buffers[0];
    system.lastTimeHigh = -1;
    system.bufferCount = XDIAG_BUFFER_PARTS;
    system.subsystemCount = 0;
    open_word_on_new_buffer(system.recordCount);
}

// The host's block of `size` bytes, halving while it refuses and the half is still 1024 or more.
int32_t allocate_buffer(uint64_t& size) noexcept
{
    xdiag_trace_system& system = trace_system();
    for (;;) {
        const int32_t status = xsys_memory_allocZeroed_internal(size_t(size), &system.bufferMemory);
        if (status >= 0) {
            block_written = 0;
            return status;
        }
        system.bufferMemory = nullptr;
        if (size / 2 < XDIAG_MIN_BUFFER_SIZE) {
            return status;
        }
        size /= 2;
    }
}

// Gives the host's block back for a rebuild into a fresh one. Cleared as far as records reached, it is given back
// as a zeroed block, which the host hands out again for a size it holds: an init file that changes the size again
// and again then clears what its records wrote instead of faulting in every page of a new block.
void release_for_rebuild(bool intoHostBlock) noexcept
{
    xdiag_trace_system& system = trace_system();
    if (!intoHostBlock || !in_host_block()) {
        (void)xsys_memory_free_internal(&system.bufferMemory);
        return;
    }
    note_block_written();
    std::memset(system.bufferMemory, 0, size_t(block_written));
    (void)xsys_memory_freeZeroed_internal(&system.bufferMemory);
}

int32_t first_initialisation() noexcept
{
    xdiag_trace_system& system = trace_system();
    system.stackRangeCount = 16;
    system.stackRangeLimit = 256;
    system.channelCount = 0;
    register_descriptors(XDIAG_BUILTIN_CHANNEL_COUNT, builtin_channels);
    system.systemInfoValid = 0;
    const int32_t status = xsys_mutex_construct(&system.configLock, 0, 0);
    if (status >= 0) {
        system.initialized = 1;
    }
    return status;
}

// The record path's view of the parts, once the word is closed for good.
void forget_parts() noexcept
{
    for (uint8_t*& begin : buffer_parts.begin) {
        store_relaxed(begin, static_cast<uint8_t*>(nullptr));
    }
    store_relaxed(buffer_parts.size, uint64_t(0));
    store_relaxed(buffer_parts.recorderEnds, static_cast<uint64_t*>(nullptr));
}

} // namespace

void drop_buffer() noexcept
{
    xdiag_trace_system& system = trace_system();
    system.bufferMemory = nullptr;
    for (xdiag_trace_buffer& part : system.buffers) {
        part = xdiag_trace_buffer{nullptr, nullptr, nullptr};
    }
    system.writeBuffer = nullptr;
    system.bufferSize = 0;
    forget_parts();
}

int32_t initialise(uint64_t size, void* memory) noexcept
{
    xdiag_trace_system& system = trace_system();
    // Closed first, so that a record call never finds `active` at 0 before it can tell that a rebuild is under way
    // and wait for it.
    close_word();
    set_active(0);
    if (size < XDIAG_MIN_BUFFER_SIZE) {
        size = XDIAG_MIN_BUFFER_SIZE;
        memory = nullptr;
    }

    if (system.initialized != 0) {
        const uint64_t total = XDIAG_BUFFER_PARTS * system.bufferSize;
        const uint64_t difference = size > total ? size - total : total - size;
        if (memory == nullptr && difference < XDIAG_MIN_BUFFER_SIZE) {
            reopen_word();
            set_active(1);
            return 0;
        }
    } else {
        system.recordCount = 1;
    }
    // Also after a first initialisation whose configuration lock failed: its block is still held and would leak.
    release_for_rebuild(memory == nullptr && !recorder_open());

    int32_t status = 0;
    uint8_t* base = static_cast<uint8_t*>(memory);
    if (recorder_open()) {
        // A rebuild without memory stays in the recorder file; caller memory ends recorder mode.
        if (base == nullptr) {
            base = recorder_memory(size);
        } else if (!recorder_owns(base)) {
            recorder_close();
        }
    }
    const bool fromHost = base == nullptr;
    if (fromHost) {
        status = allocate_buffer(size);
        if (status < 0) {
            drop_buffer();
            return status;
        }
        base = static_cast<uint8_t*>(system.bufferMemory);
        // Every page is made present now: a record that met a fresh page would take a page fault inside its call,
        // and threads recording side by side would wait for each other's.
        (void)xsys_memory_populateZeroed_internal(base, size_t(size));
    }
    build_buffer(base, size, fromHost);

    if (system.initialized == 0) {
        status = first_initialisation();
    }
    set_active(1);
    return status;
}

} // namespace xdiag

extern "C" {

int32_t xdiag_trace_getVersion(void) noexcept { return XDIAG_VERSION_NUMBER; }

int32_t xdiag_trace_init(uint64_t size, void* memory) noexcept
{
    using namespace xdiag;
    RebuildGuard lock;
    if (lock.failed()) {
        return lock.status();
    }
    return initialise(size, memory);
}

int32_t xdiag_trace_ready(void) noexcept
{
    using namespace xdiag;
    if (!buffer_lock_exists()) {
        int32_t status = xsys_mutex_construct(&log_part_lock, 0, 0);
        if (status < 0) {
            return status;
        }
        status = xsys_mutex_construct(&buffer_lock, 0, 0);
        if (status >= 0) {
            status = xsys_mutex_construct(&recorder_lock, 0, 0);
            if (status < 0) {
                (void)xsys_mutex_destruct(&buffer_lock);
            }
        }
        if (status < 0) {
            (void)xsys_mutex_destruct(&log_part_lock);
            return status;
        }
        store_release(buffer_lock_constructed, int32_t(1));
        if (!fork_handlers_registered) {
            fork_handlers_registered = xhost_thread_atFork(before_fork, after_fork_in_parent, after_fork_in_child) >= 0;
        }
    }
    BufferGuard lock;
    if (lock.failed()) {
        return lock.status();
    }
    xdiag_trace_system& system = trace_system();
    if (system.ready != 0) {
        return lock.status();
    }
    // The host timer is asked for its rate only to prove it works; the library's rate comes from calibration.
    xsys_timer timer;
    int32_t status = xsys_timer_init(&timer, 0);
    if (status < 0) {
        return status;
    }
    uint64_t timerRate = 0;
    status = xsys_timer_getTimerTicksPerSecond(&timer, &timerRate);
    if (status < 0) {
        return status;
    }
    status = xstd_vector8_constructEmpty(&system.systemInfo);
    if (status < 0) {
        return status;
    }
    system.ready = 1;
    (void)xdiag_trace_saveSystemInfo();
    return status;
}

int32_t xdiag_trace_shutdown(void) noexcept
{
    using namespace xdiag;
    xdiag_trace_system& system = trace_system();
    if (system.initialized == 0) {
        return 0;
    }
    BufferGuard lock;
    system.ready = 0;
    system.initialized = 0;
    set_active(0);
    close_word();
    system.writeBuffer = nullptr;
    (void)xsys_memory_free_internal(&system.bufferMemory);
    system.bufferMemory = nullptr;
    recorder_close();
    forget_parts();
    if (buffer_lock_exists()) {
        lock.release();
        store_release(buffer_lock_constructed, int32_t(0));
        (void)xsys_mutex_destruct(&recorder_lock);
        (void)xsys_mutex_destruct(&buffer_lock);
        (void)xsys_mutex_destruct(&log_part_lock);
    }
    (void)xsys_mutex_destruct(&system.configLock);
    (void)xstd_vector8_destruct(&system.systemInfo);
    system.systemInfoValid = 0;
    return 0;
}

int32_t xdiag_trace_setStackRange(uintptr_t begin, uintptr_t end, uint32_t limit, uint32_t count) noexcept
{
    xdiag_trace_system& system = xdiag::trace_system();
    system.stackRangeBegin = begin;
    system.stackRangeEnd = end;
    if (limit <= 9999) {
        system.stackRangeLimit = limit;
    }
    if (count >= 1 && count <= 64) {
        system.stackRangeCount = count;
    }
    return 0;
}

void xdiag_traceTaskSwitch(const void*, const void*) noexcept {}

} // extern "C"
