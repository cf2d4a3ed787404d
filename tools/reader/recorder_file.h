// Recovery of a recorder file, the record buffer a process kept in a shared file mapping, after the process ended
// in any way. The recovery turns the file into what the raw-parts reader takes: the parts' records cut where each
// part's records end and put in stream order, the newest system-information block, and what was found wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "log_model.h"

namespace xdiag_reader {

struct RecoveredSegment {
    uint64_t fileOffset = 0; // of the segment's first byte in the recorder file
    size_t size = 0;
    uint32_t firstSequence = 0; // of the record behind the part's opening time-sync record
    uint32_t nextSequence = 0;  // of the record that would have come after the part's last
};

struct RecoveredBuffer {
    std::vector<uint8_t> parts;             // the records of every part, oldest part first, one after another
    std::vector<RecoveredSegment> segments; // where each part's piece of `parts` lies in the file, in that order
    std::vector<uint8_t> document;          // the system-information block; empty when the file holds none
    uint64_t documentOffset = 0;
    std::vector<Diagnostic> diagnostics;    // file offsets
};

// Each part's records are read from its begin up to the first zero word, which the writer keeps behind the last
// record it placed, so a record that was being written (its first word is stored last) or what an earlier lap
// left further on is never taken. Parts are ordered by the time and sequence number of the time-sync record that
// opens each. A record the process was writing when it died is left out and named in a diagnostic.
RecoveredBuffer recoverBuffer(const uint8_t* data, size_t size);

class RecorderInput;

// The same through a bounded window over the input: `parts` stays empty, and the segments name the bytes to read
// (SegmentSource in recorder_input.h streams them).
RecoveredBuffer recoverSegments(RecorderInput& input);

// The file offset of byte `offset` of recovered.parts, for naming a record or a problem the way the file does.
uint64_t fileOffsetOf(const RecoveredBuffer& recovered, uint64_t offset);

// Offsets of a record decoded from recovered.parts, moved to the bytes of the recorder file. `base` is where the
// parts begin in the stream the record was read from.
void moveToFile(const RecoveredBuffer& recovered, Record& record, uint64_t base = 0);

// Diagnostics of a read of recovered.parts and its document, as offsets in the recorder file, behind the
// recovery's own.
std::vector<Diagnostic> diagnosticsInFile(const RecoveredBuffer& recovered, std::vector<Diagnostic> diagnostics);

// The whole recorder file as a log: recoverBuffer, then the raw-parts reader, with every offset in the result
// naming the byte in the recorder file.
Log readRecorderFile(const uint8_t* data, size_t size);

} // namespace xdiag_reader
