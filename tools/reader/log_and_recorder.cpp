// The log is walked once ahead to find its end; a recorder part that the log holds the beginning of (the log
// service died while it appended it) is walked to the record the log lacks. Both walks read framing only.
#include "log_and_recorder.h"

#include <algorithm>
#include <cstring>

#include "xdiag.h"

namespace xdiag_reader {

LogEnd findLogEnd(ByteSource& log)
{
    LogEnd end;
    LogStream stream(log);
    if (!stream.open()) {
        // A log that does not open gives the defaults: no bytes and no number.
        return end;
    }
    end.bytes = stream.log().dataOffset;
    uint32_t since = 0;
    RecordView view;
    while (stream.next(view)) {
        end.bytes = view.offset + view.length;
        if (view.isTimeSync()) {
            end.numbered = true;
            // A time-sync record carries in its channel field the number of the next record and
            // takes none itself. If it says 40 and three records follow, the log's next number is
            // 43.
            end.next = view.channel;
            since = 0;
        } else if (view.type != XDIAG_RECORD_TIMESYNC) {
            ++since;
        }
    }
    // Without any time-sync record this is a bare count, and `numbered` stays false to say so.
    end.next += since;
    return end;
}

std::vector<RecoveredSegment> segmentsFrom(RecorderInput& input, const std::vector<RecoveredSegment>& segments,
                                           uint32_t next)
{
    std::vector<RecoveredSegment> taken;
    for (const RecoveredSegment& segment : segments) {
        // The signed difference keeps the order across the 32-bit wrap: with next 0xfffffffe and
        // nextSequence 2 it is 4, so the segment still has records to give. nextSequence is one
        // past the segment's last record, so equality means that the log has them all.
        if (int32_t(segment.nextSequence - next) <= 0) {
            continue;
        }
        if (int32_t(segment.firstSequence - next) >= 0) {
            taken.push_back(segment);
            continue;
        }
        const std::vector<RecoveredSegment> one{segment};
        SegmentSource source(input, one);
        StreamOptions raw;
        raw.container = false;
        LogStream stream(source, raw);
        stream.open();
        RecordView view;
        // Number of the record in view. With firstSequence 100 and next 103, three records are
        // passed and the cut falls in front of the fourth.
        uint32_t sequence = segment.firstSequence;
        while (stream.next(view)) {
            const bool sync = view.isTimeSync();
            if (sync) {
                sequence = view.channel;
            }
            // Tested for time-sync records too, so one that announces `next` stays at the head of
            // the rest.
            if (int32_t(sequence - next) >= 0) {
                RecoveredSegment rest = segment;
                // The source holds this segment alone, so view.offset counts from its start.
                // Offset and size change by the same amount, which leaves the segment's end in
                // place.
                rest.fileOffset += view.offset;
                rest.size -= size_t(view.offset);
                rest.firstSequence = sequence;
                taken.push_back(rest);
                break;
            }
            if (!sync && view.type != XDIAG_RECORD_TIMESYNC) {
                ++sequence;
            }
        }
    }
    return taken;
}

JoinedSource::JoinedSource(std::unique_ptr<ByteSource> log, uint64_t logBytes, RecorderInput& recorder,
                           const std::vector<RecoveredSegment>& segments)
    : log_(std::move(log)), logBytes_(logBytes), tail_(recorder, segments)
{
}

// Keeps the keystream in step with the log's bytes as they pass: the seed from the header, then one step a byte.
void JoinedSource::follow(const uint8_t* bytes, size_t size)
{
    const uint64_t begin = position_;
    const uint64_t end = position_ + size;
    // A read may end inside the seed, so each call copies just the seed bytes its chunk covers.
    for (uint64_t at = std::max<uint64_t>(begin, XDIAG_LOG_SEED_OFFSET); at < std::min<uint64_t>(end, XDIAG_LOG_SEED_OFFSET + 4); ++at) {
        seed_[at - XDIAG_LOG_SEED_OFFSET] = bytes[at - begin];
    }
    if (end > XDIAG_LOG_DATA_OFFSET) {
        const uint64_t from = std::max<uint64_t>(begin, XDIAG_LOG_DATA_OFFSET);
        // True only for the chunk with the first data byte; later chunks begin behind it and must
        // not reset the state.
        if (from == XDIAG_LOG_DATA_OFFSET) {
            state_ = uint32_t(seed_[0]) | uint32_t(seed_[1]) << 8 | uint32_t(seed_[2]) << 16 | uint32_t(seed_[3]) << 24;
        }
        // Scrambled in a copy, because only the advance of state_ is wanted and the caller must
        // get the log's bytes unchanged.
        scratch_.assign(bytes + (from - begin), bytes + size);
        xdiag_trace_scramble(&state_, scratch_.data(), scratch_.data(), scratch_.size());
    }
    position_ = end;
}

size_t JoinedSource::read(uint8_t* into, size_t size)
{
    if (position_ < logBytes_) {
        // Capped at logBytes_, so a torn record at the log's end is not passed on. A read never
        // spans the seam: with 100 log bytes left, a request for 4096 gets at most 100.
        const size_t got = log_->read(into, size_t(std::min<uint64_t>(size, logBytes_ - position_)));
        follow(into, got);
        return got;
    }
    const size_t got = tail_.read(into, size);
    // The segments are scrambled in place from the state the log's last byte left, so the bytes
    // must be read strictly in order.
    xdiag_trace_scramble(&state_, into, into, got);
    position_ += got;
    return got;
}

std::string JoinedSource::failure() const
{
    const std::string log = log_->failure();
    return !log.empty() ? log : tail_.failure();
}

std::vector<Diagnostic> joinedDiagnostics(const RecoveredBuffer& tail, uint64_t logBytes,
                                          std::vector<Diagnostic> diagnostics)
{
    for (Diagnostic& diagnostic : diagnostics) {
        // The joined stream's offset becomes one in the recorder file: with logBytes 1000, offset
        // 1200 is byte 200 of the tail. Offset 1000 is already the tail's first byte, hence >=.
        if (diagnostic.source == Diagnostic::Source::Log && diagnostic.offset >= logBytes) {
            diagnostic.offset = fileOffsetOf(tail, diagnostic.offset - logBytes);
            diagnostic.source = Diagnostic::Source::Recorder;
        }
    }
    std::vector<Diagnostic> all = tail.diagnostics;
    for (Diagnostic& diagnostic : all) {
        diagnostic.source = Diagnostic::Source::Recorder;
    }
    all.insert(all.end(), diagnostics.begin(), diagnostics.end());
    return all;
}

} // namespace xdiag_reader
