// One story from a process that died: the log its log service appended, then the records its recorder file still
// held that the log lacks. The log is read up to its last whole record; the recorder's parts follow from the record
// numbered next, so no record is shown twice and the only gaps are records that neither holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_model.h"
#include "log_stream.h"
#include "recorder_file.h"
#include "recorder_input.h"

namespace xdiag_reader {

// Where a log ends: the bytes up to the end of its last whole record, and the number of the record that would come
// next (none before the first time-sync record).
struct LogEnd {
    uint64_t bytes = 0;
    bool numbered = false;
    uint32_t next = 0;
};

LogEnd findLogEnd(ByteSource& log);

// The recorder's segments, in stream order, cut to the records numbered `next` and later: a part wholly in the log is
// left out, a part the log holds the beginning of is taken from the first record it lacks.
std::vector<RecoveredSegment> segmentsFrom(RecorderInput& input, const std::vector<RecoveredSegment>& segments,
                                           uint32_t next);

// The log's first `logBytes` bytes, then the segments as if the log service had appended them: scrambled on with
// the log's keystream, so the streaming reader takes the whole as one TRC1 log.
class JoinedSource : public ByteSource {
public:
    JoinedSource(std::unique_ptr<ByteSource> log, uint64_t logBytes, RecorderInput& recorder,
                 const std::vector<RecoveredSegment>& segments);
    size_t read(uint8_t* into, size_t size) override;
    std::string failure() const override;
    uint64_t sizeHint() const override { return logBytes_ + tail_.sizeHint(); }

private:
    void follow(const uint8_t* bytes, size_t size);

    std::unique_ptr<ByteSource> log_;
    uint64_t logBytes_;
    uint64_t position_ = 0;
    SegmentSource tail_;
    uint8_t seed_[4] = {};
    uint32_t state_ = 0;
    std::vector<uint8_t> scratch_;
};

// Diagnostics of a read of a JoinedSource: those behind the log's bytes name the recorder file.
std::vector<Diagnostic> joinedDiagnostics(const RecoveredBuffer& tail, uint64_t logBytes,
                                          std::vector<Diagnostic> diagnostics);

} // namespace xdiag_reader
