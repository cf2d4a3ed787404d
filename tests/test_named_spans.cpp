// Spans from span records, known by the names they carry: each name becomes a pair of its own beside the --span
// pairs, a close ends the open of its name and identity on its thread, and operation codes never reach them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "span_matcher.h"

namespace {

using xdiag_dump::Span;
using xdiag_dump::SpanMatcher;
using xdiag_dump::SpanPair;

struct Event {
    uint64_t time;
    uint32_t thread;
    const char* name;
    bool opens;
    uint64_t identity;
};

// The spans each event ends, as "name@begin-end" with "!" for an unclosed end.
std::vector<std::string> run(SpanMatcher& spans, const std::vector<Event>& events)
{
    std::vector<std::string> ended;
    SpanMatcher::Step step;
    for (const Event& event : events) {
        spans.named(event.time, 0, event.thread, event.name, event.opens, event.identity, step);
        for (const Span& span : step.ended) {
            ended.push_back(spans.pairs()[span.pair].label() + "@" + std::to_string(span.begin) + "-" +
                            std::to_string(span.end) + (span.closed ? "" : "!"));
        }
    }
    return ended;
}

TEST(NamedSpans, CloseEndsTheOpenOfItsNameAndIdentityOnItsThread)
{
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::string> ended;
    };
    const Case cases[] = {
        {"nested names", {{1, 7, "a", true, 0}, {2, 7, "b", true, 0}, {3, 7, "b", false, 0}, {4, 7, "a", false, 0}},
         {"b@2-3", "a@1-4"}},
        {"identities overlap", {{1, 7, "f", true, 1}, {2, 7, "f", true, 2}, {3, 7, "f", false, 1}, {4, 7, "f", false, 2}},
         {"f@1-3", "f@2-4"}},
        {"threads apart", {{1, 7, "a", true, 0}, {2, 8, "a", true, 0}, {3, 8, "a", false, 0}, {4, 7, "a", false, 0}},
         {"a@2-3", "a@1-4"}},
        {"opened again: the first lost its close", {{1, 7, "a", true, 0}, {5, 7, "a", true, 0}, {6, 7, "a", false, 0}},
         {"a@1-5!", "a@5-6"}},
        {"close on another thread matches nothing", {{1, 7, "a", true, 0}, {2, 8, "a", false, 0}}, {}},
    };
    for (const Case& c : cases) {
        SpanMatcher spans({});
        EXPECT_EQ(run(spans, c.events), c.ended) << c.name;
    }
}

TEST(NamedSpans, NamesArePairsOfTheirOwnThatOperationCodesDoNotReach)
{
    SpanPair codes;
    codes.open = 0;
    codes.close = 1;
    codes.name = "codes";
    SpanMatcher spans({codes});
    run(spans, {{1, 7, "acquire", true, 0}, {2, 7, "acquire", false, 0}, {3, 7, "stray", false, 0}});
    ASSERT_EQ(spans.pairs().size(), 3u);
    EXPECT_EQ(spans.pairs()[1].label(), "acquire");
    EXPECT_TRUE(spans.pairs()[1].named);
    EXPECT_EQ(spans.stats()[1].durations.count(), 1u);
    EXPECT_EQ(spans.stats()[2].unmatchedCloses, 1u);
    // Operation code 0 opens the --span pair only, never a named pair (whose codes are 0 too).
    SpanMatcher::Step step;
    spans.operation(4, 0, 7, 0, std::nullopt, step);
    ASSERT_EQ(step.begun.size(), 1u);
    EXPECT_EQ(step.begun[0].pair, 0u);
}

TEST(NamedSpans, NamesBeyondTheLimitMatchNothing)
{
    SpanMatcher spans({});
    SpanMatcher::Step step;
    for (size_t i = 0; i < SpanMatcher::kMaxNames + 10; ++i) {
        spans.named(i, 0, 7, "span " + std::to_string(i), true, 0, step);
    }
    EXPECT_EQ(spans.pairs().size(), SpanMatcher::kMaxNames);
    EXPECT_TRUE(step.begun.empty());
    spans.named(1, 0, 7, "span 0", false, 0, step);
    EXPECT_EQ(step.ended.size(), 1u) << "known names still match";
}

} // namespace
