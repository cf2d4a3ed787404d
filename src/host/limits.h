// The largest block any host service asks the allocator for. It is more than the machines this runs on can give,
// and the sanitizer allocators stop the process rather than refuse beyond it, so the host refuses first and a
// request that is too large fails the same way in every build.
#pragma once

#include <stddef.h>

namespace xhost {

constexpr size_t kLargestBlock = size_t{1} << 40;

} // namespace xhost
