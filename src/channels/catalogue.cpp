// The built-in catalogue, expanded from the one list in xdiag.h into the exported descriptors and the table that
// the first initialisation registers in order (row n gets id n).
#include "channels/catalogue.h"

extern "C" {

#define XDIAG_DEFINE_BUILTIN_(suffix, name, level, visibility, enabled, description) \
    xdiag_trace_channel xdiag_tr##suffix = {enabled, 0, level, visibility, (enabled) != 0, name, description};
XDIAG_BUILTIN_CHANNELS(XDIAG_DEFINE_BUILTIN_)
#undef XDIAG_DEFINE_BUILTIN_

} // extern "C"

namespace xdiag {

#define XDIAG_BUILTIN_ADDRESS_(suffix, name, level, visibility, enabled, description) &xdiag_tr##suffix,
xdiag_trace_channel* const builtin_channels[XDIAG_BUILTIN_CHANNEL_COUNT + 1] = {
    XDIAG_BUILTIN_CHANNELS(XDIAG_BUILTIN_ADDRESS_) nullptr};
#undef XDIAG_BUILTIN_ADDRESS_

} // namespace xdiag
