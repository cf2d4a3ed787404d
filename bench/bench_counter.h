// The counter the floor benchmarks read: the library's own, inline as the record path reads it, so that the floor
// and the record path pay for the same clock.
#pragma once

#include <cstdint>

#include "host/fast_os.h"

namespace bench {

inline uint64_t counter() noexcept { return xhost::counter_read(); }

} // namespace bench
