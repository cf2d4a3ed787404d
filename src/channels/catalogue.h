// The built-in channel table: the 101 built-in descriptors in catalogue order, then a null entry.
#pragma once

#include "xdiag.h"

namespace xdiag {

extern xdiag_trace_channel* const builtin_channels[XDIAG_BUILTIN_CHANNEL_COUNT + 1];

} // namespace xdiag
