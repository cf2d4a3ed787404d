// Spans where the outputs meet them: the operation code and object identity, or a span record's name and
// identity, read from a record's framing, and
// the span table that --stats adds (count, p50, p99 and max per pair, with what did not match).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_model.h"
#include "log_stream.h"
#include "span_matcher.h"
#include "stats_printer.h"

namespace xdiag_dump {

// False for records that are not operation records of the library's layout.
bool operationOf(const xdiag_reader::RecordView& view, uint32_t& code,
                 std::optional<std::array<uint32_t, 2>>& object);

// Feeds an operation record or a span record of `source` (its log's placement.process) to `spans`; false for
// other records.
bool spanRecord(SpanMatcher& spans, const xdiag_reader::RecordView& view, uint32_t source, SpanMatcher::Step& step);

struct SpanEnd {
    const xdiag_reader::Log& log;
    Span span;
};

// The sources (logs' processes) an output has seen: for each, the log seen last and the time of its latest record,
// where its spans still open end. Most records come from the log of the record before, which is kept at hand.
class SpanSources {
public:
    void note(const xdiag_reader::Log& log, uint64_t time)
    {
        if (&log != lastLog_) {
            lastLog_ = &log;
            last_ = &sources_[log.placement.process];
            last_->log = &log;
        }
        last_->time = std::max(last_->time, time);
    }
    // Ends every open span at its source's last record, source by source, each with its source's log.
    std::vector<SpanEnd> endAll(SpanMatcher& spans) const;

private:
    struct Source {
        const xdiag_reader::Log* log = nullptr;
        uint64_t time = 0;
    };
    std::map<uint32_t, Source> sources_;
    const xdiag_reader::Log* lastLog_ = nullptr;
    Source* last_ = nullptr;
};

// Feeds every operation record and span record to `spans` and adds the span table; `spans` must outlive `stats`.
void addSpanStats(StatsSink& stats, SpanMatcher& spans);

// The table and the JSON members, durations in seconds (ticks when the clock rate is unknown).
void printSpanStats(const xdiag_reader::Log& log, const SpanMatcher& spans, std::ostream& table,
                    nlohmann::ordered_json& json);

} // namespace xdiag_dump
