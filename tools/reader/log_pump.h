// Runs a log through a consumer: reads the header and the document, then every record, tests it against the
// query, decodes the payload only when the consumer or the query needs it, and hands it on. Every output mode of
// xdiag-dump (text, JSON lines, Chrome JSON, statistics, and further exports) is such a consumer.
#pragma once

#include <cstdint>
#include <functional>

#include "log_model.h"
#include "log_query.h"
#include "log_stream.h"

namespace xdiag_reader {

class RecordSink {
public:
    virtual ~RecordSink() = default;
    // Once, after the header and the document: log.info holds the document and the names.
    virtual void begin(const Log& log) { (void)log; }
    // Every record that passes the query, in file order. `record` holds the decoded payload only when
    // wantsPayload() is true; otherwise only its framing fields are set.
    virtual void record(const Log& log, const RecordView& view, const Record& record) = 0;
    // A time-sync record behind lost records that the query does not pass but whose time lies in its window: a
    // lost record belongs to no known thread or channel, so every query shows the losses in its window.
    virtual void loss(const Log& log, const RecordView& view, const Record& record) { this->record(log, view, record); }
    // Once at the end: log holds the final counts and every diagnostic.
    virtual void end(const Log& log) { (void)log; }
    virtual bool wantsPayload() const { return true; }
    // True once nothing more can be written (a closed pipe): the read ends early.
    virtual bool stopped() const { return false; }
};

struct PumpOptions {
    const Query* query = nullptr; // null: every record
    // Called now and then with the stream, for progress reports.
    std::function<void(const LogStream&, uint64_t records)> progress;
};

struct PumpResult {
    bool opened = false;       // header and document could be read
    uint64_t records = 0;      // records read, time-sync records included
    uint64_t shown = 0;        // records handed to the sink, losses outside the query included
    bool stoppedAtWindow = false; // the time window ended before the log did
};

PumpResult pump(LogStream& stream, RecordSink& sink, const PumpOptions& options = {});

// Tests one framed record against the query, decoding it when the sink or the query needs the payload, and hands
// it to the sink when it passes, or as a loss when only the records lost before it lie in the query's window; true
// when it did either.
bool offer(LogStream& stream, const RecordView& view, const QueryMatcher& matcher, bool payload, Record& record,
           RecordSink& sink);

// The record's framing fields copied into a Record, payload left empty.
void frameOf(const RecordView& view, Record& out);

} // namespace xdiag_reader
