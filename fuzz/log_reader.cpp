// Fuzz target: the log reader behind xdiag-dump, fed arbitrary files as a TRC1 log, as raw drained parts with a
// system-information document, and as a recorder file left by a process. Whatever the bytes, the reader returns a log whose diagnostics say
// what it could not read, and every record it returns can be asked for its names and time.
#include <cstdint>
#include <cstdio>

#include "log_reader.h"
#include "recorder_file.h"
#include "stream_check.h"

namespace {

void use(const xdiag_reader::Log& log)
{
    double sum = 0;
    for (const xdiag_reader::Record& record : log.records) {
        if (record.offset < log.dataOffset) {
            xdiag_fuzz::fail("a record before the data offset");
        }
        sum += log.seconds(record.fullTime);
        sum += double(log.threadName(record.thread).size() + log.channelName(record.channel).size());
    }
    if (log.records.size() < log.recordCount) {
        xdiag_fuzz::fail("more records counted than returned");
    }
    // Keeps the loop from being optimised away.
    if (sum == -1.0) {
        std::puts("");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

// Whatever the recovery takes from a recorder file lies inside it.
void check_recovery(const uint8_t* data, size_t size)
{
    const xdiag_reader::RecoveredBuffer recovered = xdiag_reader::recoverBuffer(data, size);
    size_t total = 0;
    for (const xdiag_reader::RecoveredSegment& segment : recovered.segments) {
        if (segment.fileOffset > size || segment.size > size - segment.fileOffset) {
            xdiag_fuzz::fail("a recovered part outside the file");
        }
        total += segment.size;
    }
    if (total != recovered.parts.size()) {
        xdiag_fuzz::fail("recovered parts that are not the segments' bytes");
    }
    if (!recovered.document.empty() && (recovered.documentOffset > size ||
                                        recovered.document.size() > size - recovered.documentOffset)) {
        xdiag_fuzz::fail("a recovered document outside the file");
    }
    use(xdiag_reader::readRecorderFile(data, size));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    use(xdiag_reader::readLogFile(data, size));
    check_recovery(data, size);
    // The first byte splits the rest into a document and the parts behind it.
    if (size > 0) {
        const size_t infoSize = size > 1 ? data[0] % size : 0;
        use(xdiag_reader::readRawParts(data + 1 + infoSize, size - 1 - infoSize, data + 1, infoSize));
    }
    return 0;
}
