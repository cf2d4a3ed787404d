// Fuzz target: the log reader behind xdiag-dump, fed arbitrary files, both as a TRC1 log and as raw drained
// parts with a system-information document. Whatever the bytes, the reader returns a log whose diagnostics say
// what it could not read, and every record it returns can be asked for its names and time.
#include <cstdint>
#include <cstdio>

#include "log_reader.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    use(xdiag_reader::readLogFile(data, size));
    // The first byte splits the rest into a document and the parts behind it.
    if (size > 0) {
        const size_t infoSize = size > 1 ? data[0] % size : 0;
        use(xdiag_reader::readRawParts(data + 1 + infoSize, size - 1 - infoSize, data + 1, infoSize));
    }
    return 0;
}
