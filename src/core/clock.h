// The library's clock: the host's 64-bit tick counter, and its rate measured once per process.
#pragma once

#include <cstdint>

namespace xdiag {

// Counter ticks per second; runs the one-second calibration the first time anyone asks.
uint64_t clock_rate() noexcept;
// The measured rate once it is known, the counter's nominal rate until then; never waits.
uint64_t clock_rate_now() noexcept;

} // namespace xdiag
