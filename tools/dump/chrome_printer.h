// The Chrome Trace Event Format output (--chrome): a JSON file that trace viewers open and plot, written event by
// event as the log is read. Every record kind appears: messages, texts, operations, network data, allocations and
// text variables as instant events on their thread, numeric variables and timeline samples as counters, lost
// records as process-wide instants.
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "log_model.h"
#include "process_ids.h"
#include "span_matcher.h"
#include "span_report.h"
#include "text_printer.h"

namespace xdiag_dump {

class ChromeSink : public BufferedSink {
public:
    using BufferedSink::BufferedSink;
    void begin(const xdiag_reader::Log& log) override;
    void record(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
                const xdiag_reader::Record& record) override;
    void end(const xdiag_reader::Log& log) override;
    // Operation records that open and close spans become slices; `spans` must outlive the sink.
    void setSpans(SpanMatcher* spans) { spans_ = spans; }
    uint64_t events() const { return events_; }
    // About as many events as a browser's viewer loads; a trace beyond it is better read another way.
    static constexpr uint64_t kManyEvents = 1000000;

private:
    void event(nlohmann::ordered_json value);
    // The log's process id; its process and threads are named on first use.
    uint32_t pidOf(const xdiag_reader::Log& log);
    void nameThreads(const xdiag_reader::Log& log, uint32_t pid);
    bool spanEvents(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
                    const xdiag_reader::Record& record);
    void spanEnd(const xdiag_reader::Log& log, const Span& span, const std::string& category,
                 nlohmann::ordered_json closing);
    bool first_ = true;
    SpanMatcher* spans_ = nullptr;
    SpanMatcher::Step step_;
    std::set<uint64_t> lanesNamed_;
    std::unordered_map<uint64_t, nlohmann::ordered_json> openArgs_; // by span id, until the span ends
    SpanSources sources_;
    std::vector<const xdiag_reader::Log*> logs_; // the logs begun
    ProcessIds pids_;
    std::set<uint32_t> processesNamed_;
    std::set<const xdiag_reader::Log*> logsNamed_;
    std::unordered_map<uint64_t, std::string> threadNames_; // by process and thread, as told
    std::unordered_map<const xdiag_reader::Log*, uint64_t> namesSeen_;
    uint64_t events_ = 0;
};

// A collected log as one Chrome trace.
void printChrome(const xdiag_reader::Log& log, std::ostream& out);

} // namespace xdiag_dump
