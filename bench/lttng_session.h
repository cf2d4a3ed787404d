// Whether the benchmark's tracing session has enabled the tracepoint that the enabled-tracepoint figures need.
#pragma once

#include <chrono>
#include <thread>

#include "lttng_probe.h"

namespace bench {

// The session daemon enables the event once the application has registered; give it a moment before giving up.
inline bool lttng_session_active() noexcept
{
    for (int i = 0; i < 200 && !tracepoint_enabled(xdiag_bench, active); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tracepoint_enabled(xdiag_bench, active);
}

} // namespace bench
