// Spans from operation records: the --span syntax, matching per thread and object identity with lanes for
// overlapping spans, what happens to closes without opens and opens without closes, and the percentiles.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "span_matcher.h"

namespace {

using xdiag_dump::DurationHistogram;
using xdiag_dump::parseSpanPair;
using xdiag_dump::Span;
using xdiag_dump::SpanMatcher;
using xdiag_dump::SpanPair;

using Object = std::optional<std::array<uint32_t, 2>>;

// Runs each text through parseSpanPair and compares the result with the row. The refused rows set
// the limits of the syntax: both codes must be present and fit in 32 bits (4294967296 is one too
// many), a sign, a leading space or trailing characters spoil a code, and an "=" must be followed
// by a name. Equal codes are accepted, since one code may both open and close a span.
TEST(SpanPair, ParsesCodesInHexOrDecimalWithAnOptionalName)
{
    struct Case {
        const char* text;
        // When this is false the fields after it are not compared; the test then asks for an error
        // text instead.
        bool ok;
        uint32_t open, close;
        const char* name;
    };
    const Case cases[] = {
        {"0x101:0x102", true, 0x101, 0x102, ""},
        {"257:258", true, 257, 258, ""},
        {"0X1:0xffffffff", true, 1, 0xffffffff, ""},
        {"0x201:0x202=inspection", true, 0x201, 0x202, "inspection"},
        {"5:5=toggle", true, 5, 5, "toggle"},
        {"0x101", false, 0, 0, ""},
        {"1:", false, 0, 0, ""},
        {":2", false, 0, 0, ""},
        {"1:2=", false, 0, 0, ""},
        {"-1:2", false, 0, 0, ""},
        {"1:4294967296", false, 0, 0, ""},
        {"1:2:3", false, 0, 0, ""},
        {"0x:1", false, 0, 0, ""},
        {"12a:1", false, 0, 0, ""},
        {" 1:2", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // A fresh pair and error for every row, so nothing left by an earlier text can satisfy the
        // checks.
        SpanPair pair;
        std::string error;
        EXPECT_EQ(parseSpanPair(c.text, pair, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(pair.open, c.open) << c.text;
            EXPECT_EQ(pair.close, c.close) << c.text;
            EXPECT_EQ(pair.name, c.name) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
    // Without a name the label falls back to the two codes in hex. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((SpanPair{0x101, 0x102, ""}.label()), "0x101:0x102");
    EXPECT_EQ((SpanPair{0x101, 0x102, "acquire"}.label()), "acquire");
}

// An operation record of `source`, or with `loss` the loss of that source's records after `time`.
struct Op {
    // For a loss the test passes on just the time and the source; thread, code and object are then
    // placeholders.
    uint64_t time;
    uint32_t thread;
    uint32_t code;
    Object object;
    uint32_t source = 0;
    bool loss = false;
};

struct Expected {
    // Index into the list of pairs the matcher is built with, so reordering that list changes what
    // the expected spans mean.
    size_t pair;
    uint32_t thread;
    uint32_t lane;
    uint64_t begin, end;
    bool closed;
    uint32_t source = 0;
    bool cut = false;
};

// The object is not compared, because Expected has none: a mix-up of objects shows through wrong
// times, lanes or counts instead.
bool operator==(const Span& span, const Expected& expected)
{
    return span.pair == expected.pair && span.thread == expected.thread && span.lane == expected.lane &&
           span.begin == expected.begin && span.end == expected.end && span.closed == expected.closed &&
           span.source == expected.source && span.cut == expected.cut;
}

std::string describe(const Span& span)
{
    // The closed flag is looked at first, then cut, so a span that is neither prints as unclosed.
    return "{pair " + std::to_string(span.pair) + " source " + std::to_string(span.source) + " thread " +
           std::to_string(span.thread) + " lane " + std::to_string(span.lane) + " " + std::to_string(span.begin) +
           ".." + std::to_string(span.end) + (span.closed ? " closed" : span.cut ? " cut" : " unclosed") + "}";
}

// The two identities share their second word and differ in the first, so a matcher that compared
// the second word alone would confuse them.
const Object kA = std::array<uint32_t, 2>{1, 0xc0ffee};
const Object kB = std::array<uint32_t, 2>{2, 0xc0ffee};

// Plays each case through a new matcher, gathers the spans in the order they end, then closes off
// what is still open at time 1000. Besides the spans themselves it checks that the matcher's
// counters agree with them.
TEST(SpanMatcher, MatchesPerThreadAndObject)
{
    struct Case {
        const char* what;
        std::vector<Op> ops;
        std::vector<Expected> spans; // in the order they end, the log's end (time 1000) last
        uint64_t unmatched = 0;
    };
    // Lanes are reused once free. In the overlap case A opens at 10 in lane 0 and B at 11 in lane
    // 1; A closes at 20, so A's next open at 21 gets lane 0 again while B still holds lane 1.
    // Lanes are shared between pairs of one thread, which is why the second pair in "pairs are
    // matched apart" sits in lane 1.
    const Case cases[] = {
        {"open then close", {{10, 1, 0x101, kA}, {25, 1, 0x102, kA}}, {{0, 1, 0, 10, 25, true}}},
        {"threads do not match each other",
         {{10, 1, 0x101, kA}, {12, 2, 0x101, kA}, {20, 2, 0x102, kA}, {30, 1, 0x102, kA}},
         {{0, 2, 0, 12, 20, true}, {0, 1, 0, 10, 30, true}}},
        {"objects do not match each other; overlapping spans take the next lane",
         {{10, 1, 0x101, kA}, {11, 1, 0x101, kB}, {20, 1, 0x102, kA}, {21, 1, 0x101, kA}, {30, 1, 0x102, kB},
          {40, 1, 0x102, kA}},
         {{0, 1, 0, 10, 20, true}, {0, 1, 1, 11, 30, true}, {0, 1, 0, 21, 40, true}}},
        {"no object matches no object only",
         {{10, 1, 0x101, std::nullopt}, {12, 1, 0x102, kA}, {15, 1, 0x102, std::nullopt}},
         {{0, 1, 0, 10, 15, true}},
         1},
        {"a close without an open is counted and ends nothing", {{5, 1, 0x102, kA}, {6, 1, 0x202, kA}}, {}, 2},
        {"opened again: the first ends unclosed there",
         {{10, 1, 0x101, kA}, {20, 1, 0x101, kA}, {35, 1, 0x102, kA}},
         {{0, 1, 0, 10, 20, false}, {0, 1, 0, 20, 35, true}}},
        {"open at the end of the log ends unclosed there, oldest first",
         {{10, 1, 0x201, kB}, {20, 1, 0x101, kA}},
         {{1, 1, 0, 10, 1000, false}, {0, 1, 1, 20, 1000, false}}},
        {"pairs are matched apart", {{10, 1, 0x101, kA}, {20, 1, 0x201, kA}, {30, 1, 0x102, kA}, {40, 1, 0x202, kA}},
         {{0, 1, 0, 10, 30, true}, {1, 1, 1, 20, 40, true}}},
        {"one code opens and closes: it toggles", {{10, 1, 7, kA}, {20, 1, 7, kA}, {30, 1, 7, kA}},
         {{2, 1, 0, 10, 20, true}, {2, 1, 0, 30, 1000, false}}},
        {"a code that closes one pair and opens the next", {{10, 1, 0x301, kA}, {20, 1, 0x302, kA}, {30, 1, 0x303, kA}},
         {{3, 1, 0, 10, 20, true}, {4, 1, 0, 20, 30, true}}},
        {"a close before its open in time keeps a zero duration", {{50, 1, 0x101, kA}, {40, 1, 0x102, kA}},
         {{0, 1, 0, 50, 50, true}}},
        {"two sources' threads of one id do not match each other, and each has its own lanes",
         {{10, 1, 0x101, kA, 0}, {12, 1, 0x101, kA, 1}, {20, 1, 0x102, kA, 1}, {30, 1, 0x102, kA, 0}},
         {{0, 1, 0, 12, 20, true, 1}, {0, 1, 0, 10, 30, true, 0}}},
        {"a loss cuts the spans of its source only; a close behind it matches nothing",
         {{10, 1, 0x101, kA, 0}, {12, 1, 0x101, kA, 1}, {15, 0, 0, std::nullopt, 1, true}, {20, 1, 0x102, kA, 0},
          {25, 1, 0x102, kA, 1}},
         {{0, 1, 0, 12, 15, false, 1, true}, {0, 1, 0, 10, 20, true, 0}},
         1},
        {"spans still open at the end end at their own source's end",
         {{10, 1, 0x101, kA, 1}, {20, 1, 0x101, kA, 0}},
         {{0, 1, 0, 20, 1000, false, 0}, {0, 1, 0, 10, 1000, false, 1}}},
    };
    for (const Case& c : cases) {
        // The position here is the pair number in the expected spans. Code 7 is both ends of pair
        // 2, and 0x302 closes pair 3 and opens pair 4, so one operation can end one span and begin
        // another.
        SpanMatcher matcher(
            {{0x101, 0x102, ""}, {0x201, 0x202, ""}, {7, 7, ""}, {0x301, 0x302, ""}, {0x302, 0x303, ""}});
        std::vector<Span> ended;
        size_t begun = 0;
        // Shared by all operations of a case: each call has to replace its contents, or earlier
        // spans would be gathered twice.
        SpanMatcher::Step step;
        for (const Op& op : c.ops) {
            if (op.loss) {
                const std::vector<Span> cut = matcher.lost(op.source, op.time);
                ended.insert(ended.end(), cut.begin(), cut.end());
                continue;
            }
            matcher.operation(op.time, op.source, op.thread, op.code, op.object, step);
            ended.insert(ended.end(), step.ended.begin(), step.ended.end());
            begun += step.begun.size();
        }
        // Sources are finished one by one, so the order of this list shows in the result: in the
        // last case source 0's span from 20 is expected before source 1's from 10.
        for (uint32_t source : matcher.openSources()) {
            const std::vector<Span> atEnd = matcher.finish(source, 1000);
            ended.insert(ended.end(), atEnd.begin(), atEnd.end());
        }
        // Stops the test on a mismatch, because the loop below indexes the expected spans by the
        // position of the actual ones.
        ASSERT_EQ(ended.size(), c.spans.size()) << c.what;
        for (size_t i = 0; i < ended.size(); ++i) {
            EXPECT_TRUE(ended[i] == c.spans[i]) << c.what << ": span " << i << " is " << describe(ended[i]);
        }
        // Every span reported as begun must also be reported as ended exactly once, whether by a
        // close, a reopening, a loss or the end of the log.
        EXPECT_EQ(begun, ended.size()) << c.what;
        uint64_t unmatched = 0;
        uint64_t closed = 0;
        uint64_t unclosed = 0;
        // The counters are kept per pair, while a case states one total, so they are summed. Cut
        // spans are counted apart from unclosed ones and both are needed to reach the number of
        // ended spans.
        for (const auto& stats : matcher.stats()) {
            unmatched += stats.unmatchedCloses;
            closed += stats.durations.count();
            unclosed += stats.unclosed + stats.cut;
        }
        EXPECT_EQ(unmatched, c.unmatched) << c.what;
        EXPECT_EQ(closed + unclosed, ended.size()) << c.what;
        EXPECT_EQ(matcher.openCount(), 0u) << c.what;
    }
}

// A begin is reported with its lane at once, before the span's end is known. Two objects open on
// the same thread therefore get lanes 0 and 1.
TEST(SpanMatcher, BeginsCarryTheirLane)
{
    SpanMatcher matcher({{1, 2, ""}});
    SpanMatcher::Step step;
    matcher.operation(10, 0, 9, 1, kA, step);
    ASSERT_EQ(step.begun.size(), 1u);
    EXPECT_EQ(step.begun[0].lane, 0u);
    matcher.operation(11, 0, 9, 1, kB, step);
    ASSERT_EQ(step.begun.size(), 1u);
    EXPECT_EQ(step.begun[0].lane, 1u);
    EXPECT_EQ(step.begun[0].object, kB);
    EXPECT_TRUE(step.ended.empty());
    matcher.operation(12, 0, 9, 3, kA, step); // not a span code
    // The step still held the begin from time 11, so this also shows that an operation matching no
    // pair empties it.
    EXPECT_TRUE(step.begun.empty());
    EXPECT_TRUE(step.ended.empty());
}

TEST(SpanMatcher, RefusesOpensPastTheBoundAndCountsThem)
{
    SpanMatcher matcher({{1, 2, ""}});
    SpanMatcher::Step step;
    // The bound is inclusive, giving kMaxOpen + 1 opens. Each has its own object, so none reopens
    // an earlier span and the last one finds the matcher full.
    for (uint32_t i = 0; i <= SpanMatcher::kMaxOpen; ++i) {
        matcher.operation(i, 0, 1, 1, std::array<uint32_t, 2>{i, 0}, step);
    }
    EXPECT_EQ(matcher.openCount(), SpanMatcher::kMaxOpen);
    EXPECT_EQ(matcher.stats()[0].dropped, 1u);
    // Closes the object whose open was refused: it ends nothing and counts as a close without an
    // open.
    matcher.operation(1u << 20, 0, 1, 2, std::array<uint32_t, 2>{uint32_t(SpanMatcher::kMaxOpen), 0}, step);
    EXPECT_TRUE(step.ended.empty());
    EXPECT_EQ(matcher.stats()[0].unmatchedCloses, 1u);
    EXPECT_EQ(matcher.finish(0, 1u << 21).size(), SpanMatcher::kMaxOpen);
}

// Nearest rank takes the value at position p times the count, rounded up. For 1 to 60, p50 is the
// 30th value, 30, and p99 is position 59.4, so the 60th, 60. With ten values p99 is position 9.9,
// so the tenth, the outlier. An empty histogram answers 0.
TEST(DurationHistogram, PercentilesAreNearestRank)
{
    struct Case {
        const char* what;
        std::vector<uint64_t> values;
        uint64_t p50, p99, max;
    };
    std::vector<uint64_t> oneToSixty;
    for (uint64_t v = 1; v <= 60; ++v) {
        oneToSixty.push_back(v);
    }
    const Case cases[] = {
        {"none", {}, 0, 0, 0},
        {"one", {42}, 42, 42, 42},
        {"small values are exact", oneToSixty, 30, 60, 60},
        {"zero durations", {0, 0, 0}, 0, 0, 0},
        {"an outlier shows in p99 and max only", {10, 10, 10, 10, 10, 10, 10, 10, 10, 1000000}, 10, 1000000, 1000000},
    };
    for (const Case& c : cases) {
        DurationHistogram histogram;
        for (const uint64_t value : c.values) {
            histogram.add(value);
        }
        EXPECT_EQ(histogram.count(), c.values.size()) << c.what;
        EXPECT_EQ(histogram.percentile(0.5), c.p50) << c.what;
        EXPECT_EQ(histogram.percentile(0.99), c.p99) << c.what;
        EXPECT_EQ(histogram.max(), c.max) << c.what;
    }
}

// Percentiles are exact while the durations are kept; beyond that a percentile is the middle of its histogram
// bucket, within the stated error of the true value at any magnitude.
TEST(DurationHistogram, PercentilesAreExactUpToTheBoundAndWithinTheErrorBeyond)
{
    // The largest scale still fits: its values reach at most twice 2^62, which is 2^63.
    for (const uint64_t scale : {64000ull, 1300000ull, 1ull << 40, 1ull << 62}) {
        DurationHistogram histogram;
        const auto addRound = [&] {
            for (uint64_t i = 1; i <= 1000; ++i) {
                // Dividing before multiplying keeps the product within 64 bits at the largest
                // scale. At 64000 the step is 64, so the values run from 64064 to 128000 and p50
                // is 96000.
                histogram.add(scale + scale / 1000 * i);
            }
        };
        addRound();
        const uint64_t p50 = scale + scale / 1000 * 500;
        const uint64_t p99 = scale + scale / 1000 * 990;
        EXPECT_TRUE(histogram.exact());
        EXPECT_EQ(histogram.percentile(0.5), p50) << scale;
        EXPECT_EQ(histogram.percentile(0.99), p99) << scale;
        // Whole rounds are added, so every value occurs equally often and the expected percentiles
        // stay the same while the count passes the bound.
        while (histogram.count() <= DurationHistogram::kExact) {
            addRound();
        }
        EXPECT_FALSE(histogram.exact());
        const double error = DurationHistogram::kError;
        // The error is relative, hence the tolerance grows with the expected value.
        EXPECT_NEAR(double(histogram.percentile(0.5)), double(p50), double(p50) * error) << scale;
        EXPECT_NEAR(double(histogram.percentile(0.99)), double(p99), double(p99) * error) << scale;
        // Largest and smallest stay exact past the bound. The division and multiplication are not
        // cancelled, because they must round down just as addRound does.
        EXPECT_EQ(histogram.max(), scale + scale / 1000 * 1000);
        EXPECT_EQ(histogram.min(), scale + scale / 1000);
    }
    // The largest 64-bit value must come back unchanged, without wrapping round.
    DurationHistogram top;
    top.add(~0ull);
    EXPECT_EQ(top.percentile(0.5), ~0ull);
}

} // namespace
