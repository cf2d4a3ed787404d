// The Perfetto output (--perfetto): every record as a track event, written as the log is read. The host is the
// process, each thread a track with its task name; messages, texts, operations, network data, allocations and
// text variables are instants with their values as arguments; numeric variables are counters under their
// thread, timelines counters under the process; lost records are marked on a track of their own. Operation
// records that open or close a span (--span) become the slice's begin and end instead of instants.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "log_pump.h"
#include "perfetto_writer.h"
#include "process_ids.h"
#include "span_matcher.h"
#include "span_report.h"

namespace xdiag_reader {
struct DeferredMessage;
} // namespace xdiag_reader

namespace xdiag_dump {

class PerfettoSink : public xdiag_reader::RecordSink {
public:
    // `spans` may be null; it must outlive the sink.
    PerfettoSink(std::ostream& out, SpanMatcher* spans) : writer_(out), spans_(spans) {}
    void begin(const xdiag_reader::Log& log) override;
    void record(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
                const xdiag_reader::Record& record) override;
    void end(const xdiag_reader::Log& log) override;

    const PerfettoWriter& writer() const { return writer_; }
    bool flush() { return writer_.flush(); }

private:
    // Arguments of the record in hand; their texts live in `texts_` until the next record.
    std::string_view keep(std::string text);
    void fieldArgs(const std::vector<xdiag_reader::Field>& fields);
    void deferredArgs(const xdiag_reader::DeferredMessage& message);
    bool spanStep(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view, const std::string& channel);
    uint64_t at(const xdiag_reader::Log& log, uint64_t ticks) const;
    void select(const xdiag_reader::Log& log);

    struct Seen {
        uint64_t names = 0;
        std::optional<xdiag_reader::TimeAnchor> anchor;
    };
    std::vector<const xdiag_reader::Log*> logs_; // the logs begun
    bool relative_ = false;
    std::map<const xdiag_reader::Log*, Seen> seen_;
    ProcessIds pids_;
    std::set<uint32_t> declared_;
    SpanSources sources_;

    PerfettoWriter writer_;
    SpanMatcher* spans_;
    SpanMatcher::Step step_;
    TraceArgs args_;
    std::deque<std::string> texts_;
};

// Counter ticks as nanoseconds; ticks unchanged when the clock rate is unknown.
uint64_t nanoseconds(const xdiag_reader::Log& log, uint64_t ticks);

} // namespace xdiag_dump
