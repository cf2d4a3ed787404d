// The demo's channel objects. They are constant-initialised (nothing runs when the program loads) and live in
// static storage, because the registry keeps only their addresses.
#include "channels.h"

namespace demo {

xdiag::Channel camera{"demo/camera", "Demo camera: acquisition cycles and buffers", 3, 0, true};
xdiag::Channel inspection{"demo/inspection", "Demo inspection: tool runs and results", 3, 0, true};
xdiag::Channel network{"demo/network", "Demo network: requests and replies", 3, 0, true};
xdiag::Channel timeline{"demo/timeline", "Demo timelines: exposure and queue depth", 3, 0, true};
xdiag::Channel verbose{"demo/verbose", "Demo details, normally off", 4, 2, false};

int32_t register_channels() noexcept
{
    for (xdiag::Channel* channel : {&camera, &inspection, &network, &timeline, &verbose}) {
        if (channel->descriptor()->id == 0) {
            return XDIAG_E_NOT_INITIALIZED;
        }
    }
    return XDIAG_OK;
}

} // namespace demo
