// The driver between a stream and a consumer. Records that fail the framing tests are skipped without decoding
// their payload, and once a record lies past the time window's end the read stops, since times never fall.
#include "log_pump.h"

namespace xdiag_reader {

namespace {

constexpr uint64_t kProgressEvery = 1u << 16;

} // namespace

bool offer(LogStream& stream, const RecordView& view, const QueryMatcher& matcher, bool payload, Record& record,
           RecordSink& sink)
{
    if (!matcher.matchesFraming(stream.log(), view)) {
        return false;
    }
    if (payload) {
        stream.decode(view, record);
        if (!matcher.matchesPayload(stream.log(), record)) {
            return false;
        }
    } else {
        frameOf(view, record);
    }
    sink.record(stream.log(), view, record);
    return true;
}

PumpResult pump(LogStream& stream, RecordSink& sink, const PumpOptions& options)
{
    PumpResult result;
    result.opened = stream.open();
    sink.begin(stream.log());
    if (result.opened) {
        const Query all;
        const QueryMatcher matcher(options.query != nullptr ? *options.query : all);
        const bool payload = sink.wantsPayload() || matcher.needsPayload();
        RecordView view;
        Record record;
        while (stream.next(view)) {
            ++result.records;
            if (options.progress && result.records % kProgressEvery == 0) {
                options.progress(stream, result.records);
            }
            if (matcher.pastWindow(stream.log(), view)) {
                result.stoppedAtWindow = true;
                break;
            }
            if (offer(stream, view, matcher, payload, record, sink)) {
                ++result.shown;
            }
        }
    }
    sink.end(stream.log());
    return result;
}

} // namespace xdiag_reader
