// Entry points of the log reader: a TRC1 file, or the raw bytes of drained parts with an optional
// system-information document. Both always return a Log; its diagnostics say what could not be read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log_model.h"

namespace xdiag_reader {

// A whole TRC1 log file.
Log readLogFile(const uint8_t* data, size_t size);

// Drained parts as the drain hands them out, concatenated. `info` is the system-information document, either its
// JSON text or the whole block (tag first) as the library hands it out; null for none.
Log readRawParts(const uint8_t* parts, size_t size, const uint8_t* info, size_t infoSize);

} // namespace xdiag_reader
