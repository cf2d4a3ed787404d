// The demo's own channels, declared in C++ beside the 101 built-ins, as a runtime library would declare its own.
#pragma once

#include "xdiag.hpp"

namespace demo {

extern xdiag::Channel camera;
extern xdiag::Channel inspection;
extern xdiag::Channel network;
extern xdiag::Channel timeline;
extern xdiag::Channel verbose; // left off by the init file: its records show what a switched-off channel costs

// Registers all five now, before the init file is applied, so that its channel lines reach them: a channel
// declared in C++ registers on its first use, and this is it. XDIAG_E_NOT_INITIALIZED when one stayed
// unregistered.
int32_t register_channels() noexcept;

} // namespace demo
