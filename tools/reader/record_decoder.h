// Walks the records of drained parts, which the log holds one after another with nothing between them: each part
// opens with a time-sync record, so the time-sync records carry both the upper counter halves and the sequence
// numbers from which lost records are counted.
#pragma once

#include "byte_cursor.h"
#include "log_model.h"

namespace xdiag_reader {

// Appends every record of `data` to log.records, counts records and losses, and adds a diagnostic for each
// problem. A problem in a record's framing stops the walk there, since the next record cannot be found: a header
// cut short, a size below 12, a fixed part, field or field list running past the data, a terminator (type 0xf0)
// with a length. A problem in a record's content is reported and the walk goes on: a library record kind whose
// fixed part or fields do not fit its layout is kept as raw words, a field of type 0x08 that is not 4 bytes or
// of type 0x51 that is not 8 is kept as bytes, non-zero fill is only reported. Field types other than 0x61, 0x08,
// 0x51 and 0xf0 are the caller's and no error: they are kept as their bytes.
void decodeRecords(ByteCursor data, Log& log);

} // namespace xdiag_reader
