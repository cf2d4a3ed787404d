// The list writer that is not exported: the task-id map, which only the document writes.
#pragma once

#include <cstdint>

#include "xdiag.h"

namespace xdiag {

// "key": (when key is not null) then {"name":threadId,...} for the named tasks in slot order.
int32_t write_task_ids(xstd_vector8* vector, const char* key) noexcept;

} // namespace xdiag
