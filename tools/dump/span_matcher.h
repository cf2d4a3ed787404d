// Spans from operation records. The library gives operation codes no meaning, so the user names pairs of codes
// that open and close a span; a close ends the span its pair opened on the same thread of the same source (the
// process whose log holds it, when several logs are read as one: two hosts' threads may share ids) for the same
// object identity (records without one match each other). Matching is streamed: only open spans are held, at most
// kMaxOpen of them, and durations go into a fixed histogram per pair, so percentiles take bounded memory.
//
// Each span gets a lane on its thread, the lowest with nothing open: a lane never holds two open spans, so
// spans that overlap without nesting still become slices that end where they should in any viewer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace xdiag_dump {

struct SpanPair {
    uint32_t open = 0;
    uint32_t close = 0;
    std::string name; // empty: the codes are the name
    bool named = false; // the spans of span records of this name, not of operation codes

    // "0x101:0x102" unless named.
    std::string label() const;
};

// "OPEN:CLOSE" or "OPEN:CLOSE=NAME", codes in hex (0x...) or decimal. False with a reason otherwise.
bool parseSpanPair(std::string_view text, SpanPair& pair, std::string& error);

struct Span {
    uint64_t id = 0;     // unique among the spans of one matcher, so outputs can keep what a span's open said
    size_t pair = 0;
    uint32_t source = 0;
    uint32_t thread = 0;
    std::optional<std::array<uint32_t, 2>> object;
    uint32_t lane = 0;
    uint64_t begin = 0; // record times, counter ticks
    uint64_t end = 0;
    bool closed = false; // false: ended without its close record (opened again, or the log ended)
    bool cut = false;    // ended where records were lost: its close may lie among them
};

// Durations in counter ticks. Percentiles are nearest-rank and exact up to kExact durations, which are kept; beyond
// that they come from a histogram, exact below 64 ticks and within 1/128 of the value above (half a bucket).
class DurationHistogram {
public:
    static constexpr uint64_t kExact = uint64_t(1) << 20;
    static constexpr double kError = 1.0 / 128;

    void add(uint64_t ticks);
    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    uint64_t min() const { return min_; }
    bool exact() const { return count_ <= kExact; }
    // 0 for no durations; `fraction` in (0, 1].
    uint64_t percentile(double fraction) const;

private:
    static size_t bucketOf(uint64_t ticks);
    static uint64_t lowestOf(size_t bucket);

    mutable std::vector<uint64_t> kept_; // every duration while exact(), sorted when a percentile is asked for
    mutable bool sorted_ = true;
    std::vector<uint64_t> buckets_;
    uint64_t count_ = 0;
    uint64_t max_ = 0;
    uint64_t min_ = 0;
};

struct SpanStats {
    DurationHistogram durations; // of closed spans
    uint64_t unclosed = 0;       // opened and ended without a close
    uint64_t cut = 0;            // ended where records were lost, not counted in the durations
    uint64_t unmatchedCloses = 0;
    uint64_t dropped = 0;        // opens refused while kMaxOpen spans were open
};

class SpanMatcher {
public:
    static constexpr size_t kMaxOpen = 65536;
    static constexpr size_t kMaxNames = 4096;

    explicit SpanMatcher(std::vector<SpanPair> pairs);

    // What one operation record does: spans it ends (closed by it, or ended unclosed because it opens their key
    // again) and spans it begins (end unset).
    struct Step {
        std::vector<Span> ended;
        std::vector<Span> begun;
    };
    // Fills `step`, emptied first, for an operation record.
    void operation(uint64_t time, uint32_t source, uint32_t thread, uint32_t code,
                   const std::optional<std::array<uint32_t, 2>>& object, Step& step);
    // The same for a span record: its name is its pair, added when the name is first seen (up to kMaxNames; the
    // records of further names match nothing), and a non-zero identity is its object.
    void named(uint64_t time, uint32_t source, uint32_t thread, const std::string& name, bool opens,
               uint64_t identity, Step& step);
    // Ends every open span of `source`, unclosed, at `time` (on its clock), oldest first.
    std::vector<Span> finish(uint32_t source, uint64_t time);
    // Records of `source` were lost after `time`, the time of its last record before them: no open span of it can
    // be paired across them, so every one ends there, cut, oldest first. Other sources' spans stay open.
    std::vector<Span> lost(uint32_t source, uint64_t time);
    // The sources that have spans open, lowest first.
    std::vector<uint32_t> openSources() const;

    bool empty() const { return pairs_.empty(); }
    const std::vector<SpanPair>& pairs() const { return pairs_; }
    const std::vector<SpanStats>& stats() const { return stats_; }
    size_t openCount() const { return open_.size(); }

private:
    using Key = std::tuple<size_t, uint32_t, uint32_t, bool, uint32_t, uint32_t>;
    struct Open {
        uint64_t begin;
        uint32_t lane;
        uint64_t order; // when it opened, to end spans oldest first
    };

    Key keyOf(size_t pair, uint32_t source, uint32_t thread,
              const std::optional<std::array<uint32_t, 2>>& object) const;
    Span end(std::map<Key, Open>::iterator open, uint64_t time, bool closed, bool cut = false);
    std::vector<Span> endAll(uint32_t source, uint64_t time, bool cut);
    void begin(size_t pair, uint64_t time, uint32_t source, uint32_t thread,
               const std::optional<std::array<uint32_t, 2>>& object, Step& step);
    static uint64_t laneKey(uint32_t source, uint32_t thread) { return uint64_t(source) << 32 | thread; }

    std::vector<SpanPair> pairs_;
    std::vector<SpanStats> stats_;
    std::map<Key, Open> open_;
    std::unordered_map<uint64_t, std::vector<bool>> lanes_; // per source and thread: lane busy
    uint64_t opened_ = 0;
    std::unordered_map<std::string, size_t> namedPairs_;
};

} // namespace xdiag_dump
