// The cached system-information block, for the library's own readers of it (the getters and the log writer).
#pragma once

#include <cstddef>
#include <cstdint>

namespace xdiag {

// The current block, rebuilt first when stale. The caller holds the configuration lock (a ConfigGuard) for as
// long as it uses the block. Returns the build's status when it ran (negative: the block stays stale and the
// outputs are untouched), else 0; XDIAG_E_NOT_INITIALIZED before initialisation. Initialised but not ready:
// *block null and *size 0.
int32_t current_system_info(const uint8_t** block, size_t* size) noexcept;

} // namespace xdiag
