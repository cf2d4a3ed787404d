// The demo's channel descriptors. They live in static storage because the registry keeps only their addresses.
#include "channels.h"

namespace demo {

xdiag_trace_channel camera = {0, 0, 3, 0, 1, "demo/camera", "Demo camera: acquisition cycles and buffers"};
xdiag_trace_channel inspection = {0, 0, 3, 0, 1, "demo/inspection", "Demo inspection: tool runs and results"};
xdiag_trace_channel network = {0, 0, 3, 0, 1, "demo/network", "Demo network: requests and replies"};
xdiag_trace_channel timeline = {0, 0, 3, 0, 1, "demo/timeline", "Demo timelines: exposure and queue depth"};
xdiag_trace_channel verbose = {0, 0, 4, 2, 0, "demo/verbose", "Demo details, normally off"};

int32_t register_channels() noexcept
{
    xdiag_trace_channel* const channels[] = {&camera, &inspection, &network, &timeline, &verbose};
    return xdiag_trace_registerChannels(int32_t(sizeof channels / sizeof channels[0]), channels);
}

} // namespace demo
