// Spans where the outputs meet them: the operation code and object identity, or a span record's name and
// identity, read from a record's framing, and
// the span table that --stats adds (count, p50, p99 and max per pair, with what did not match).
#pragma once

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

// A source's log as an output last saw it, and the time of its latest record, where its open spans end.
struct SpanSource {
    const xdiag_reader::Log* log = nullptr;
    uint64_t last = 0;
};
struct SpanEnd {
    const xdiag_reader::Log& log;
    Span span;
};
// Ends every open span at its source's last record, source by source, each with its source's log.
std::vector<SpanEnd> spanEnds(SpanMatcher& spans, const std::map<uint32_t, SpanSource>& sources);

// Feeds every operation record and span record to `spans` and adds the span table; `spans` must outlive `stats`.
void addSpanStats(StatsSink& stats, SpanMatcher& spans);

// The table and the JSON members, durations in seconds (ticks when the clock rate is unknown).
void printSpanStats(const xdiag_reader::Log& log, const SpanMatcher& spans, std::ostream& table,
                    nlohmann::ordered_json& json);

} // namespace xdiag_dump
