// Growth of the host's byte arrays. It uses the C allocator directly: growing a vector or a memory stream is not
// a call of the host's memory service and does not count as one for fault injection.
#include "host/growth.h"

#include <stdlib.h>

#include "host/limits.h"
#include "xsys.h"

namespace xhost {

namespace {
constexpr size_t kFirstCapacity = 64;
}

int32_t reserve_bytes(uint8_t** data, size_t* capacity, size_t wanted) noexcept
{
    if (wanted <= *capacity)
        return 0;
    if (wanted > kLargestBlock)
        return XSYS_E_NOMEMORY;
    size_t grown = *capacity < kFirstCapacity ? kFirstCapacity : *capacity;
    while (grown < wanted)
        grown *= 2;
    if (grown > kLargestBlock)
        grown = kLargestBlock;
    void* block = realloc(*data, grown);
    if (block == nullptr)
        return XSYS_E_NOMEMORY;
    *data = static_cast<uint8_t*>(block);
    *capacity = grown;
    return 0;
}

} // namespace xhost
