// The well-formedness check that the fuzz targets run over every buffer part they drain: framing, zero fill,
// field lists with their terminator, the sequence numbers of the time-sync records, and time order: no record
// carries an earlier time than the one before it, in a part and across parts in drain order. It is stricter than a
// reader needs to be, since it judges what the library wrote, not what a file may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xdiag_fuzz {

struct PartSummary {
    uint32_t records = 0;        // records other than time-sync records
    uint32_t firstSequence = 0;  // from the time-sync record that opens the part
    uint32_t nextSequence = 0;   // number the record behind the part's last one would carry
    uint64_t firstTime = 0;      // full times of the part's first and last records, time-sync records included
    uint64_t lastTime = 0;
};

// Walks one drained part. False, with the reason and its offset in *problem, at the first fault.
bool check_part(const uint8_t* data, size_t size, PartSummary& summary, std::string* problem);

// Drains every part and checks it, and has the log reader decode it to the same records; stops the process with
// the reason at the first fault, which is what the fuzzer and the replay driver both treat as a failure. `expectedNext` is the record counter the drained parts
// must not go beyond; it returns the number of records found.
uint32_t drain_and_check(uint32_t expectedNext);

// Stops the process with a message; a fuzzer reports it as a crash.
[[noreturn]] void fail(const std::string& message);

} // namespace xdiag_fuzz
