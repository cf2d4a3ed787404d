// The driver between a stream and a consumer. Records that fail the framing tests are skipped without decoding
// their payload, and once a record lies past the time window's end the read stops, since times never fall.
#include "log_pump.h"

namespace xdiag_reader {

namespace {

constexpr uint64_t kProgressEvery = 1u << 16;
constexpr uint64_t kStopCheckEvery = 1u << 12;

} // namespace

bool offer(LogStream& stream, const RecordView& view, const QueryMatcher& matcher, bool payload, Record& record,
           RecordSink& sink)
{
    // A record behind lost ones brings the loss to every query whose window holds it, whatever its own fate.
    bool matches = matcher.matchesFraming(stream.log(), view);
    const bool loss = view.lostBefore != 0 && matcher.inWindow(stream.log(), view);
    if (!matches && !loss) {
        return false;
    }
    if (payload || loss) {
        stream.decode(view, record);
        matches = matches && matcher.matchesPayload(stream.log(), record);
        if (!matches && !loss) {
            return false;
        }
    } else {
        frameOf(view, record);
    }
    if (matches) {
        sink.record(stream.log(), view, record);
    } else {
        sink.loss(stream.log(), view, record);
    }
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
            if (result.records % kStopCheckEvery == 0) {
                if (sink.stopped()) {
                    break;
                }
                if (options.progress && result.records % kProgressEvery == 0) {
                    options.progress(stream, result.records);
                }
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
