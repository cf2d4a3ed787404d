// Name records: a task named or cleared, or a channel registered, after the log's header, so a reader names
// threads and channels from that record on. Callers emit them after releasing the configuration lock: a record
// may wait for the buffer lock, which is taken before the configuration lock.
#pragma once

#include <cstdint>

namespace xdiag {

// Writes one name record (XDIAG_RECORD_NAME) with `name` cut at `limit` bytes with its NUL; a null name is empty.
void emit_name_record(uint32_t kind, uint32_t id, const char* name, uint32_t limit) noexcept;

} // namespace xdiag
