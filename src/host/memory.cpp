// Memory from the system allocator, every block aligned to 16 bytes so any record or payload type fits it.
// A zero-byte request still gets a distinct block, so callers never mistake it for a refusal.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <pthread.h>
#include <unistd.h>

#include "host/fault.h"
#include "host/limits.h"
#include "xsys.h"

namespace {

// The checks every allocation makes first: true with *status set when the request is refused before the system is
// asked.
bool refused(size_t size, void** block, int32_t* status) noexcept
{
    *status = XSYS_E_INVALID;
    if (block == nullptr)
        return true;
    *block = nullptr;
    if (xhost::fault_hit(xhost::Service::memoryAlloc, status))
        return true;
    *status = XSYS_E_NOMEMORY;
    return size > xhost::kLargestBlock;
}

} // namespace

extern "C" XSYS_API int32_t xsys_memory_alloc_internal(size_t size, void** block) noexcept
{
    int32_t status;
    if (refused(size, block, &status))
        return status;
    void* memory = nullptr;
    if (posix_memalign(&memory, 16, size == 0 ? 1 : size) != 0)
        return XSYS_E_NOMEMORY;
    *block = memory;
    return 0;
}

namespace {

// The pages wholly inside [block, block + size): false when there are none.
bool whole_pages(void* block, size_t size, uintptr_t* begin, uintptr_t* end) noexcept
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(block);
    *begin = (first + page - 1) & ~(page - 1);
    *end = (first + size) & ~(page - 1);
    return *begin < *end && *begin >= first;
}

struct ZeroedBlock {
    void* block;
    size_t size;
    size_t present; // bytes from the start whose pages were made present and not given back since
};

// The zeroed block handed out last, and one given back all zero, kept for the next zeroed request it can hold.
pthread_mutex_t zeroed_lock = PTHREAD_MUTEX_INITIALIZER;
ZeroedBlock handed_out = {nullptr, 0, 0};
ZeroedBlock kept = {nullptr, 0, 0};

// Takes the kept block when it holds `size` bytes; otherwise frees it and returns a null block.
ZeroedBlock take_kept(size_t size) noexcept
{
    pthread_mutex_lock(&zeroed_lock);
    const ZeroedBlock found = kept;
    kept = {nullptr, 0, 0};
    pthread_mutex_unlock(&zeroed_lock);
    if (found.block != nullptr && found.size >= size)
        return found;
    free(found.block);
    return {nullptr, 0, 0};
}

void note_handed_out(const ZeroedBlock& block) noexcept
{
    pthread_mutex_lock(&zeroed_lock);
    handed_out = block;
    pthread_mutex_unlock(&zeroed_lock);
}

} // namespace

extern "C" XSYS_API int32_t xsys_memory_allocZeroed_internal(size_t size, void** block) noexcept
{
    int32_t status;
    if (refused(size, block, &status)) {
        free(take_kept(0).block);
        return status;
    }
    ZeroedBlock reused = take_kept(size);
    if (reused.block != nullptr) {
        // A request for less than half of it gives the pages past the request back to the system (they stay zero
        // for a later, larger request); a smaller shrink keeps them, as giving back and faulting in again would cost
        // more than the memory is worth.
        if (size < reused.size / 2 &&
            xsys_memory_discard_internal(static_cast<uint8_t*>(reused.block) + size, reused.size - size) == 0 &&
            reused.present > size)
            reused.present = size;
        note_handed_out(reused);
        *block = reused.block;
        return 0;
    }
    // calloc takes a large block straight from the system's zero pages; its alignment is the C library's, so a
    // block below 16 is made over the aligned way.
    void* memory = calloc(1, size == 0 ? 1 : size);
    if (memory == nullptr)
        return XSYS_E_NOMEMORY;
    if (reinterpret_cast<uintptr_t>(memory) % 16 != 0) {
        free(memory);
        if (posix_memalign(&memory, 16, size == 0 ? 1 : size) != 0)
            return XSYS_E_NOMEMORY;
        memset(memory, 0, size == 0 ? 1 : size);
    }
    note_handed_out({memory, size, 0});
    *block = memory;
    return 0;
}

extern "C" XSYS_API int32_t xsys_memory_freeZeroed_internal(void** block) noexcept
{
    if (block == nullptr)
        return XSYS_E_INVALID;
    pthread_mutex_lock(&zeroed_lock);
    const bool ours = *block != nullptr && *block == handed_out.block;
    ZeroedBlock replaced = {nullptr, 0, 0};
    if (ours) {
        replaced = kept;
        kept = handed_out;
        handed_out = {nullptr, 0, 0};
    }
    pthread_mutex_unlock(&zeroed_lock);
    free(ours ? replaced.block : *block);
    *block = nullptr;
    return 0;
}

extern "C" XSYS_API int32_t xsys_memory_populateZeroed_internal(void* block, size_t size) noexcept
{
    if (block == nullptr)
        return XSYS_E_INVALID;
    pthread_mutex_lock(&zeroed_lock);
    const bool ours = block == handed_out.block;
    const bool present = ours && size <= handed_out.present;
    pthread_mutex_unlock(&zeroed_lock);
    if (present || size == 0)
        return 0;
    // Kernels before 5.14 lack the advice; a write of zero into each page has the same effect on a zero range. The
    // advice leaves the bytes as they are, so the pages at either end, which the block shares, may be taken whole.
    // A system out of memory refuses it, and the pages are then left to fault in when written.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(block);
    const uintptr_t begin = first & ~(page - 1);
    const uintptr_t end = (first + size + page - 1) & ~(page - 1);
    bool advised = false;
#ifdef MADV_POPULATE_WRITE
    advised = madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
    if (!advised && errno != EINVAL)
        return 0;
#endif
    if (!advised) {
        volatile uint8_t* bytes = static_cast<uint8_t*>(block);
        for (size_t at = 0; at < size; at += page)
            bytes[at] = 0;
        bytes[size - 1] = 0;
    }
    pthread_mutex_lock(&zeroed_lock);
    if (block == handed_out.block && size > handed_out.present)
        handed_out.present = size;
    pthread_mutex_unlock(&zeroed_lock);
    return 0;
}

extern "C" XSYS_API int32_t xsys_memory_discard_internal(void* block, size_t size) noexcept
{
    if (block == nullptr)
        return XSYS_E_INVALID;
    uintptr_t begin = 0;
    uintptr_t end = 0;
    if (whole_pages(block, size, &begin, &end) &&
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0)
        return XSYS_E_FAILED;
    return 0;
}

extern "C" XSYS_API int32_t xsys_memory_free_internal(void** block) noexcept
{
    if (block == nullptr)
        return XSYS_E_INVALID;
    free(*block);
    *block = nullptr;
    return 0;
}

extern "C" XSYS_API int32_t xsys_memory_fill(uint8_t value, size_t count, void* destination) noexcept
{
    if (count == 0)
        return 0;
    if (destination == nullptr)
        return XSYS_E_INVALID;
    memset(destination, value, count);
    return 0;
}
