// The growable byte vector: its three members are the array itself, grown as every host byte array grows.
// Every operation is one call of the "vector" service, checked before anything is touched.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "host/fault.h"
#include "host/growth.h"
#include "xstd.h"

namespace {

// Growth may replace both data and capacity, but size is left to the caller, which changes it only
// once this has succeeded.
int32_t reserve(xstd_vector8* vector, size_t wanted) noexcept
{
    return xhost::reserve_bytes(&vector->data, &vector->capacity, wanted);
}

// The service check every operation starts with: a usable vector and no injected failure.
bool refused(const xstd_vector8* vector, int32_t* status) noexcept
{
    // The fault check comes before the null check, so an injected failure is reported even for a
    // null vector. Callers read status only when the result is true.
    if (xhost::fault_hit(xhost::Service::vector, status))
        return true;
    if (vector != nullptr)
        return false;
    *status = XSYS_E_INVALID;
    return true;
}

} // namespace

// The old members are overwritten without being freed, so the vector must not own an array at this
// point.
extern "C" XSYS_API int32_t xstd_vector8_constructEmpty(xstd_vector8* vector) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    *vector = {nullptr, 0, 0};
    return 0;
}

extern "C" XSYS_API int32_t xstd_vector8_destruct(xstd_vector8* vector) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    // An empty vector passes null here, which free accepts. The reset afterwards leaves an empty
    // vector, so a second destruct frees nothing twice.
    free(vector->data);
    *vector = {nullptr, 0, 0};
    return 0;
}

extern "C" XSYS_API int32_t xstd_vector8_clear(xstd_vector8* vector) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    // Array and capacity are kept, so refilling up to the old capacity needs no new memory.
    vector->size = 0;
    return 0;
}

extern "C" XSYS_API int32_t xstd_vector8_resizeFill(xstd_vector8* vector, size_t count, const uint8_t* fill) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    // Only growth needs the fill byte; for an equal or smaller count it may be null, and the
    // capacity stays.
    if (count > vector->size) {
        if (fill == nullptr)
            return XSYS_E_INVALID;
        const uint8_t value = *fill; // read before growing: the fill byte may live in the vector
        status = reserve(vector, count);
        if (status < 0)
            return status;
        // Size still holds the old count here: going from 3 to 8 fills the five bytes at indexes 3
        // to 7.
        memset(vector->data + vector->size, value, count - vector->size);
    }
    vector->size = count;
    return 0;
}

extern "C" XSYS_API int32_t xstd_vector8_getSize(xstd_vector8* vector, size_t* size) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    if (size == nullptr)
        return XSYS_E_INVALID;
    *size = vector->size;
    return 0;
}

extern "C" XSYS_API int32_t xstd_vector8_getBeginSize(xstd_vector8* vector, uint8_t** begin, size_t* size) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    // The pointer handed out refers to the vector's own array, so an operation that grows the
    // vector can leave it stale.
    if (begin == nullptr || size == nullptr)
        return XSYS_E_INVALID;
    *begin = vector->data;
    *size = vector->size;
    return 0;
}

extern "C" XSYS_API int32_t xstd_vector8_getBeginEnd(xstd_vector8* vector, uint8_t** begin, uint8_t** end) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    // The end is one past the last byte; for a vector without an array both pointers are null.
    if (begin == nullptr || end == nullptr)
        return XSYS_E_INVALID;
    *begin = vector->data;
    *end = vector->data + vector->size;
    return 0;
}

extern "C" XSYS_API int32_t xstd_vector8_insert(xstd_vector8* vector, uint8_t* position, const uint8_t* first,
                                                const uint8_t* last) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    // Compared as addresses: the position may come from anywhere, and the range must come from elsewhere.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(vector->data);
    const uintptr_t at = reinterpret_cast<uintptr_t>(position);
    const uintptr_t from = reinterpret_cast<uintptr_t>(first);
    const uintptr_t to = reinterpret_cast<uintptr_t>(last);
    // The order matters: at - begin would wrap if at were below begin. A position equal to the end
    // is allowed and appends, and a null position fits a vector that has no array yet.
    if (at < begin || at - begin > vector->size || to < from)
        return XSYS_E_INVALID;
    const size_t count = to - from;
    if (count == 0)
        return 0;
    // The range is tested against the whole capacity, not just the size, because growing may move
    // the array and the shift below may overwrite its spare bytes. With an array at 1000 and
    // capacity 16, a range from 1016 passes and one from 1015 is refused.
    if (first == nullptr || (from < begin + vector->capacity && to > begin && vector->data != nullptr))
        return XSYS_E_INVALID;
    if (count > SIZE_MAX - vector->size)
        return XSYS_E_NOMEMORY;
    // Kept as an index because growing may move the array and leave position pointing into the old
    // one.
    const size_t offset = at - begin;
    status = reserve(vector, vector->size + count);
    if (status < 0)
        return status;
    // Source and target can overlap, hence memmove. With size 5, offset 2 and count 3, bytes 2 to
    // 4 move to 5 to 7, the new bytes fill 2 to 4, and size becomes 8.
    memmove(vector->data + offset + count, vector->data + offset, vector->size - offset);
    memcpy(vector->data + offset, first, count);
    vector->size += count;
    return 0;
}

extern "C" XSYS_API int32_t xstd_vector8_pushBack(xstd_vector8* vector, const uint8_t* byte) noexcept
{
    int32_t status;
    if (refused(vector, &status))
        return status;
    if (byte == nullptr)
        return XSYS_E_INVALID;
    const uint8_t value = *byte; // read before growing: the byte may live in the vector
    status = reserve(vector, vector->size + 1);
    if (status < 0)
        return status;
    // The byte is stored at the old size, which then goes up by one; a failed reserve has returned
    // before this, leaving size unchanged.
    vector->data[vector->size++] = value;
    return 0;
}
