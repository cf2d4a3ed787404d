// Memory from the system allocator, every block aligned to 16 bytes so any record or payload type fits it.
// A zero-byte request still gets a distinct block, so callers never mistake it for a refusal.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

extern "C" XSYS_API int32_t xsys_memory_allocZeroed_internal(size_t size, void** block) noexcept
{
    int32_t status;
    if (refused(size, block, &status))
        return status;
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
    *block = memory;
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
