// Walks the records of drained parts, which the log holds one after another with nothing between them: each part
// opens with a time-sync record, so the time-sync records carry both the upper counter halves and the sequence
// numbers from which lost records are counted.
#pragma once

#include "byte_cursor.h"
#include "log_model.h"

namespace xdiag_reader {

// Appends every record of `data` to log.records, counts records and losses, and adds a diagnostic for each
// problem. A problem in a record's framing (size word, field list) stops the walk there, since the next record
// cannot be found; a problem in a record's content leaves the record shown raw and the walk goes on.
void decodeRecords(ByteCursor data, Log& log);

} // namespace xdiag_reader
