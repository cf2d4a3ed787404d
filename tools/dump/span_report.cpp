// Spans need only the framing of operation records (code and object identity sit in the fixed part), so the
// statistics find them without decoding any payload. Durations are shown in the unit that suits them, or in
// counter ticks when the log has no clock rate.
#include "span_report.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "deferred_format.h"
#include "format.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;
using json = nlohmann::ordered_json;

namespace {

// Lengths of an operation record's fixed part: the 32-bit code alone, or the code followed by the
// two 32-bit words of the object identity.
constexpr size_t kCodeOnly = 4;
constexpr size_t kWithObject = 12;

// Puts the word together from little-endian bytes, whatever the machine's byte order or the
// pointer's alignment: 02 01 00 00 reads as 0x102. Four bytes must be readable.
uint32_t wordAt(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Converts a length of time, not a point in the log. Without a clock rate the ticks come back
// unchanged, and printSpanStats names its JSON members to match.
double secondsOf(const Log& log, uint64_t ticks)
{
    return log.info.clockRate != 0 ? double(ticks) / double(log.info.clockRate) : double(ticks);
}

// "1.049 ms": three decimals in the unit that suits the value.
std::string durationText(const Log& log, uint64_t ticks)
{
    if (log.info.clockRate == 0) {
        return std::to_string(ticks) + " ticks";
    }
    const double seconds = secondsOf(log, ticks);
    char text[32];
    // The unit is picked before rounding, so a value just below a limit can print as "1000.000
    // ms".
    if (seconds >= 1) {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    } else if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
    }
    return text;
}

// Text wider than its column is kept whole and pushes the rest of the row to the right.
std::string padded(const std::string& text, size_t width, bool right)
{
    if (text.size() >= width) {
        return text;
    }
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

} // namespace

// The length is checked before any byte is read, so the offsets below stay within the fixed part.
// `code` and `object` are left alone when the result is false.
bool operationOf(const RecordView& view, uint32_t& code, std::optional<std::array<uint32_t, 2>>& object)
{
    if (view.type != XDIAG_RECORD_OPERATION || (view.fixedLength != kCodeOnly && view.fixedLength != kWithObject)) {
        return false;
    }
    code = wordAt(view.fixed);
    // Callers may reuse the variable, and an object left from an earlier record would change the
    // span's key.
    object.reset();
    if (view.fixedLength == kWithObject) {
        object = std::array<uint32_t, 2>{wordAt(view.fixed + 4), wordAt(view.fixed + 8)};
    }
    return true;
}

// When the result is false `step` has not been emptied and may still hold what an earlier record
// did, so look at the result before reading it.
bool spanRecord(SpanMatcher& spans, const RecordView& view, uint32_t source, SpanMatcher::Step& step)
{
    uint32_t code = 0;
    std::optional<std::array<uint32_t, 2>> object;
    if (operationOf(view, code, object)) {
        spans.operation(view.fullTime, source, view.thread, code, object, step);
        return true;
    }
    if (const std::optional<NamedSpan> span = namedSpanOf(view)) {
        spans.named(view.fullTime, source, view.thread, span->name, span->opens, span->identity, step);
        return true;
    }
    return false;
}

// openSources returns a list of its own, so finish can take spans out of the matcher while the
// loop runs. The results refer to the logs, which must live as long as they do.
std::vector<SpanEnd> SpanSources::endAll(SpanMatcher& spans) const
{
    std::vector<SpanEnd> ends;
    for (uint32_t source : spans.openSources()) {
        const auto found = sources_.find(source);
        // Without a noted record there is no time to end at, so the spans of such a source stay
        // open.
        if (found == sources_.end()) {
            continue;
        }
        for (Span& span : spans.finish(source, found->second.time)) {
            ends.push_back({*found->second.log, std::move(span)});
        }
    }
    return ends;
}

// Registers an observer, which feeds the matcher record by record, and a section, which prints
// once the records are done. Both lambdas outlive this call and share one State through the
// shared_ptr.
void addSpanStats(StatsSink& stats, SpanMatcher& spans)
{
    struct State {
        SpanMatcher::Step step;
        SpanSources sources;
        const Log* log = nullptr;
    };
    auto state = std::make_shared<State>();
    stats.addSection(
        [&spans, &stats, state](const Log& log, const RecordView& view) {
            state->log = &log;
            const uint32_t source = log.placement.process;
            if (!stats.severalClocks()) {
                // Noted for every record, whether or not it concerns spans, so spans left open end
                // at their source's latest record of any type.
                state->sources.note(log, view.fullTime);
                // The loss lies before this record, so it is applied first; the other way round, a
                // span this record opens would be cut at once. The spans returned are not needed,
                // since the matcher has already counted them.
                if (view.lostBefore != 0) {
                    spans.lost(source, view.lostFrom);
                }
                spanRecord(spans, view, source, state->step);
                return;
            }
            // Durations of several hosts' spans are counted on one clock, the first log's.
            RecordView onFirst = view;
            // Both times are moved to the first log's clock, as a span cut at lostFrom is measured
            // against a begin on that clock.
            onFirst.fullTime = stats.onFirstClock(log, view.fullTime);
            onFirst.lostFrom = stats.onFirstClock(log, view.lostFrom);
            state->sources.note(log, onFirst.fullTime);
            if (onFirst.lostBefore != 0) {
                spans.lost(source, onFirst.lostFrom);
            }
            spanRecord(spans, onFirst, source, state->step);
        },
        [&spans, &stats, state](std::ostream& table, json& document) {
            // Has to come before printing: only ending the spans still open adds them to the
            // unclosed counts.
            state->sources.endAll(spans);
            static const Log empty;
            // Only this log's clock rate matters for the output. It is that of the log seen last,
            // or of the first log when times were converted to its clock. The empty log serves
            // when no record came.
            const Log* scale = state->log;
            if (stats.severalClocks() && !stats.logs().empty()) {
                scale = stats.logs().front();
            }
            printSpanStats(scale != nullptr ? *scale : empty, spans, table, document);
        });
}

// Writes the table and the JSON rows in one pass. StatsSink calls its sections for one of the two
// at a time and throws the other away.
void printSpanStats(const Log& log, const SpanMatcher& spans, std::ostream& table, json& document)
{
    // Without --span and without span records there is nothing to show.
    if (spans.pairs().empty()) {
        return;
    }
    json rows = json::array();
    table << "\nspans                 count   unclosed  unmatched   at a loss        p50        p99        max\n";
    for (size_t pair = 0; pair < spans.pairs().size(); ++pair) {
        const SpanPair& codes = spans.pairs()[pair];
        const SpanStats& stats = spans.stats()[pair];
        const DurationHistogram& durations = stats.durations;
        table << padded(codes.label(), 18, false) << padded(grouped(durations.count()), 9, true)
              << padded(grouped(stats.unclosed), 11, true) << padded(grouped(stats.unmatchedCloses), 11, true)
              << padded(grouped(stats.cut), 12, true)
              << padded(durationText(log, durations.percentile(0.5)), 11, true)
              << padded(durationText(log, durations.percentile(0.99)), 11, true)
              << padded(durationText(log, durations.max()), 11, true) << "\n";
        // kError * 100 is 0.78125, printed as 0.78. The note appears only once the pair has more
        // than kExact durations.
        if (!durations.exact()) {
            char error[16];
            std::snprintf(error, sizeof error, "%.2g", DurationHistogram::kError * 100);
            table << "  p50 and p99 within " << error << " % of the value: more than "
                  << grouped(DurationHistogram::kExact) << " spans\n";
        }
        if (stats.dropped != 0) {
            table << "  " << grouped(stats.dropped) << " opens not matched: too many spans open at once\n";
        }
        // The unit becomes part of the member's name, as in "p50Seconds" or "p50Ticks", so a
        // reader of the JSON can tell which it got.
        const char* unit = log.info.clockRate != 0 ? "Seconds" : "Ticks";
        json row{{"name", codes.label()}};
        // A pair made from span records has no codes, just the zeros it started with, so they are
        // left out.
        if (!codes.named) {
            row["open"] = hexWord(codes.open);
            row["close"] = hexWord(codes.close);
        }
        row["count"] = durations.count();
        row["unclosed"] = stats.unclosed;
        row["unmatchedCloses"] = stats.unmatchedCloses;
        row["cutByLoss"] = stats.cut;
        row["dropped"] = stats.dropped;
        row["percentilesExact"] = durations.exact();
        row[std::string("p50") + unit] = secondsOf(log, durations.percentile(0.5));
        row[std::string("p99") + unit] = secondsOf(log, durations.percentile(0.99));
        row[std::string("max") + unit] = secondsOf(log, durations.max());
        rows.push_back(std::move(row));
    }
    document["spans"] = std::move(rows);
}

} // namespace xdiag_dump
