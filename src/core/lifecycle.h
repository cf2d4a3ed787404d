// The lifecycle's buffer build and the no-buffer state, for callers inside the library that hold the buffer lock.
#pragma once

#include <cstdint>

namespace xdiag {

// The no-buffer state: no block, every part's addresses null, no write part, size 0. `active` is left as it is.
void drop_buffer() noexcept;

// xdiag_trace_init's work after it has taken the buffer lock (when the lock exists): the caller holds it.
int32_t initialise(uint64_t size, void* memory) noexcept;

} // namespace xdiag
