// The demo's own channels, registered beside the 101 built-ins, as a runtime library would register its own.
#pragma once

#include "xdiag.h"

namespace demo {

extern xdiag_trace_channel camera;
extern xdiag_trace_channel inspection;
extern xdiag_trace_channel network;
extern xdiag_trace_channel timeline;
extern xdiag_trace_channel verbose; // left off by the init file: its records show what a switched-off channel costs

// Registers all five; the status of the registration.
int32_t register_channels() noexcept;

} // namespace demo
