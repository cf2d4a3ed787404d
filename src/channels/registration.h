// Appending descriptors to the registry: shared by the first initialisation (the built-ins) and by
// xdiag_trace_registerChannels. The caller holds the configuration lock when it exists.
#pragma once

#include <cstdint>

#include "xdiag.h"

namespace xdiag {

// Appends the non-null descriptors in order until the registry holds XDIAG_MAX_CHANNELS; each gets its 1-based
// position as id, and is switched on when enableAllChannels is set.
void register_descriptors(int32_t count, xdiag_trace_channel* const* descriptors) noexcept;

} // namespace xdiag
