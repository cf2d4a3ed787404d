// The library's own extension of the mapped file: what a forked child does with a mapping it inherited.
#pragma once

#include "xsys.h"

extern "C" {

// In a forked child: the mapping becomes the child's own copy, at the same addresses and holding what the file
// held at the fork, and the child's descriptor of the file is closed, so nothing the child stores or writes
// reaches the file, which stays its parent's. xsys_mappedFile_write then fails with XSYS_E_IO, and
// xsys_mappedFile_close unmaps the copy. XSYS_E_NOMEMORY when the copy cannot be mapped: the mapping stays shared.
XSYS_API int32_t xhost_mappedFile_keepPrivate(xsys_mappedFile* file) noexcept;

} // extern "C"
