// Growth of the host's byte arrays (the byte vector and memory streams): capacity doubles, so appending byte by
// byte stays linear, and a growth that cannot be had leaves the array as it was.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xhost {

// Makes room for at least `wanted` bytes in the block *data of *capacity bytes; XSYS_E_NOMEMORY when refused.
int32_t reserve_bytes(uint8_t** data, size_t* capacity, size_t wanted) noexcept;

} // namespace xhost
