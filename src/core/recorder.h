// The flight recorder: the record buffer in a shared file mapping, with a header that tells a reader the part
// layout and where the newest system-information document is. The lifecycle builds the buffer in the mapping and
// asks here first; the document cache hands every block it builds to the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xdiag {

// True while the buffer lives in a recorder file. The caller holds the buffer lock.
bool recorder_open() noexcept;

// Where the file's header keeps each part's reserved end, or null while no recorder file is open. The caller
// holds the buffer lock.
uint64_t* recorder_ends() noexcept;

// True when `memory` is the recorder's part area: the buffer is being built in the file.
bool recorder_owns(const void* memory) noexcept;

// True when `part`, handed out by the drain, lies in a recorder file. Takes no lock: it reads two words that
// change only while no drained part may be in use (a buffer build, shutdown).
bool recorder_holds(const uint8_t* part) noexcept;

// The recorder's part area for a rebuild without caller memory: `size` is cut to what the area holds, by halving
// while the half is 1024 or more, else to the whole area. The caller holds the buffer lock and has checked
// recorder_open().
uint8_t* recorder_memory(uint64_t& size) noexcept;

// The buffer is about to be built with parts of `partSize` at `base`. When that is the recorder's area, every old
// and new part begins with a zero word before the file's header names the new layout, so that a reader finds only
// empty parts whichever layout it sees while the build runs. The caller holds the buffer lock.
void recorder_before_build(uint8_t* base, uint64_t partSize) noexcept;

// The buffer leaves the recorder file (a rebuild onto caller memory, shutdown): unmaps it and leaves the file. The
// caller holds the buffer lock; the configuration lock is taken here, so a document being written is finished.
void recorder_close() noexcept;

// In the child of a fork: the file stays the parent's, and the child goes on in a copy of it of its own, so that the
// two never write over each other's records. False when the copy could not be made and the file is still shared.
bool recorder_keep_private_in_child() noexcept;

// Writes a freshly built system-information block into the file, when there is one. The caller holds the
// configuration lock. A failed write leaves the file's previous document in place.
int32_t recorder_store_document(const uint8_t* block, size_t size) noexcept;

} // namespace xdiag
