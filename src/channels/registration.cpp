// Registration: append only, ids are positions, nothing checks for duplicates (a descriptor registered twice
// takes the later id). Ids and switch words are read by other threads without a lock, hence the relaxed stores.
#include "channels/registration.h"

#include "core/atomic_word.h"
#include "core/locks.h"

namespace xdiag {

void register_descriptors(int32_t count, xdiag_trace_channel* const* descriptors) noexcept
{
    xdiag_trace_system& system = trace_system();
    for (int32_t i = 0; i < count; ++i) {
        if (system.channelCount >= XDIAG_MAX_CHANNELS) {
            return;
        }
        xdiag_trace_channel* descriptor = descriptors[i];
        if (descriptor == nullptr) {
            continue;
        }
        if (load_relaxed(system.enableAllChannels) != 0) {
            store_relaxed(descriptor->enabled, int32_t(1));
        }
        system.channels[system.channelCount] = descriptor;
        ++system.channelCount;
        store_relaxed(descriptor->id, system.channelCount);
    }
}

} // namespace xdiag
