// Every record call drops its record without a trace while the library is inactive, for an excluded thread,
// without a channel, and when the record cannot fit an empty part: nothing is written and recordCount stays.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using namespace xdiag_test;

using Call = std::function<void(const xdiag_trace_channel*)>;

// A table pairs each record call with a small and, where one exists, a too-large version, and the
// tests run through that table. A test puts the library into some state, reads recordCount, makes
// the call, then compares the count and looks at what records() returns. One test first shows that
// the small calls do write when nothing is in the way, which gives the drop tests their meaning.
// The library's state is global to the process, so each condition is undone before the next entry
// runs.
struct Emitter {
    const char* what;
    Call small; // a record that fits any part
    Call large; // a record too big for a part of 256 bytes
};

// The table is built on the first call and kept for the whole process. Its lambdas capture nothing
// and name the function's static data directly, so that data must stay static: a local would not
// compile without a capture, and one captured by reference would dangle after the return.
const std::vector<Emitter>& emitters()
{
    static const std::string big(300, 'b');
    static const uint8_t bytes[300] = {};
    static const xdiag_trace_field field{300, 0x0042, bytes};
    static const uint32_t object[2] = {1, 2};
    // Counting in 64-bit words aligns the block for 8-byte members. Behind the head lie 40 * 8 =
    // 320 bytes, matching the capacity of 40 set below. The small and the large timeline calls
    // share this block, so each sets capacity and starts the timeline again.
    static std::vector<uint64_t> storage((sizeof(xdiag_trace_timeline) + 40 * 8) / 8);
    // A nullptr for the large call marks a record whose arguments include no text, length or field
    // list that could make it grow.
    static const std::vector<Emitter> list = {
        {"message args", [](auto c) { xdiag_traceMessageArgs(c, "m", 1, &field); },
         [](auto c) { xdiag_traceMessageArgs(c, big.c_str(), 0, nullptr); }},
        {"formatted message", [](auto c) { xdiag_tracePrintf(c, "%d", 1); },
         [](auto c) { xdiag_tracePrintf(c, "%s", big.c_str()); }}, // 256 bytes of text need 294 in the part
        {"operation", [](auto c) { xdiag_traceOperation(c, 1, object, nullptr, nullptr); },
         [](auto c) { xdiag_traceOperation(c, 1, object, &field, nullptr); }},
        {"operation id", [](auto c) { xdiag_traceOperationID(c, 1, object, 2); }, nullptr},
        {"operation name", [](auto c) { xdiag_traceOperationName(c, 1, nullptr, "a", "b"); },
         [](auto c) { xdiag_traceOperationName(c, 1, nullptr, big.c_str(), big.c_str()); }},
        {"variable", [](auto c) { xdiag_traceVariable(c, "v", 0x20, 4, bytes); },
         [](auto c) { xdiag_traceVariable(c, "v", 0x20, 300, bytes); }},
        {"text variable", [](auto c) { xdiag_traceVariableString8(c, "v", "t"); },
         [](auto c) { xdiag_traceVariableString8(c, "v", big.c_str()); }},
        {"allocation", [](auto c) { xdiag_traceAllocateFree(c, 0xc1, 1, 2, 3, 4); }, nullptr},
        {"network data", [](auto c) { xdiag_traceIpData(c, 1, 2, 0, 0x50, 4, 4, bytes); },
         [](auto c) { xdiag_traceIpData(c, 1, 2, 0, 0x50, 300, 300, bytes); }},
        {"timeline",
         [](auto c) {
             auto* timeline = reinterpret_cast<xdiag_trace_timeline*>(storage.data());
             timeline->capacity = 40;
             xdiag_traceTimelineStart(c, timeline, "t");
             // The start and data calls together must add just one record, because the table
             // counts an entry as one.
             xdiag_traceTimelineData(c, timeline);
         },
         [](auto c) {
             auto* timeline = reinterpret_cast<xdiag_trace_timeline*>(storage.data());
             timeline->capacity = 40;
             xdiag_traceTimelineStart(c, timeline, "t");
             timeline->startTime = 0x700000000ull;
             // Events lie one tick apart from the fixed start time. The loop ends only when the
             // event calls have raised count to 40, so it would spin forever if they stored
             // nothing; run it only with recording active and a channel given.
             for (uint64_t at = timeline->startTime; timeline->count < 40; ++at) {
                 xdiag_traceTimelineEvent(c, timeline, 0, &at);
             }
             xdiag_traceTimelineData(c, timeline);
         }},
    };
    return list;
}

class RecordDrops : public RecordCallTest {
protected:
    void SetUp() override
    {
        RecordCallTest::SetUp();
        channel.enabled = 1;
    }
    // Both settings belong to the library rather than the fixture, so without this reset they
    // would carry over into later tests of the process.
    void TearDown() override
    {
        __xdiag_trace_system.active = 1;
        xdiag_trace_excludeThreads(0, 0);
    }

    // Runs every emitter's small record under `condition`, undoes it, and expects nothing written.
    void expect_dropped(const std::function<void()>& condition, const std::function<void()>& undo,
                        const xdiag_trace_channel* on)
    {
        for (const Emitter& emitter : emitters()) {
            SCOPED_TRACE(emitter.what);
            condition();
            // Reading the count after the condition keeps anything the condition itself might
            // record out of the comparison.
            const uint32_t before = recordCount();
            emitter.small(on);
            EXPECT_EQ(recordCount(), before);
            // The state is restored before records() reads the stream, so the reading itself does
            // not run under the condition.
            undo();
            EXPECT_TRUE(records().empty());
        }
    }
};

TEST_F(RecordDrops, EveryCallWritesOneRecordNormally)
{
    for (const Emitter& emitter : emitters()) {
        SCOPED_TRACE(emitter.what);
        const uint32_t before = recordCount();
        emitter.small(&channel);
        // The count rises by 2 for every entry, not only the first, because records() below drains
        // the part and the next call has to open a new one. Without that drain the next entry
        // would add 1.
        EXPECT_EQ(recordCount(), before + 2) << "the record and the anchor of the part it opens";
        EXPECT_EQ(records().size(), 1u);
    }
}

TEST_F(RecordDrops, WhileInactive)
{
    expect_dropped([] { __xdiag_trace_system.active = 0; }, [] { __xdiag_trace_system.active = 1; }, &channel);
}

TEST_F(RecordDrops, ForAnExcludedThread)
{
    // The id is read when the condition runs, on the same thread that then makes the record call.
    expect_dropped([] { xdiag_trace_excludeThreads(0, xdiag_trace_getCurrentThreadId()); },
                   [] { xdiag_trace_excludeThreads(0, 0); }, &channel);
}

TEST_F(RecordDrops, WithoutAChannel)
{
    // The null channel is itself the condition here, so there is nothing to set or undo.
    expect_dropped([] {}, [] {}, nullptr);
}

// The framing's own words are not the caller's: a field of the terminator's type would end the list there for
// every reader, and an allocation record of the time-sync type would read as a time-sync record. Both were found
// by the record calls' fuzz target.
TEST_F(RecordDrops, WhenTheCallerUsesTheFramingsOwnTypes)
{
    static const uint8_t bytes[8] = {};
    const xdiag_trace_field plain{4, 0x0042, bytes};
    const xdiag_trace_field empty{0, XDIAG_FIELD_END, nullptr};
    const xdiag_trace_field withData{4, XDIAG_FIELD_END, bytes};
    // The reserved type appears with and without data, and as the first or second field. A valid
    // field in front of it must not be written either: the whole record is dropped, not just the
    // offending field.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"message argument", [&] { xdiag_traceMessageArgs(&channel, "m", 1, &empty); }},
        {"message argument with data",
         [&] {
             const xdiag_trace_field fields[2] = {plain, withData};
             xdiag_traceMessageArgs(&channel, "m", 2, fields);
         }},
        {"first operation field", [&] { xdiag_traceOperation(&channel, 1, nullptr, &empty, &plain); }},
        {"second operation field", [&] { xdiag_traceOperation(&channel, 1, bytes, &plain, &withData); }},
        {"variable value", [&] { xdiag_traceVariable(&channel, "v", XDIAG_FIELD_END, 0, nullptr); }},
        {"variable value with data", [&] { xdiag_traceVariable(&channel, "v", XDIAG_FIELD_END, 4, bytes); }},
        {"network data", [&] { xdiag_traceIpData(&channel, 1, 2, 0, XDIAG_FIELD_END, 0, 0, bytes); }},
        {"network data with bytes", [&] { xdiag_traceIpData(&channel, 1, 2, 1, XDIAG_FIELD_END, 8, 8, bytes); }},
        {"allocation", [&] { xdiag_traceAllocateFree(&channel, XDIAG_RECORD_TIMESYNC, 1, 2, 3, 4); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        const uint32_t before = recordCount();
        call();
        EXPECT_EQ(recordCount(), before);
        EXPECT_TRUE(records().empty());
    }
    // One above each reserved value must pass, which shows that the check is for the exact type
    // and not a range. The loop left nothing behind, so the 2 records are these two.
    xdiag_traceVariable(&channel, "v", XDIAG_FIELD_END + 1, 0, nullptr);
    xdiag_traceAllocateFree(&channel, XDIAG_RECORD_TIMESYNC + 1, 1, 2, 3, 4);
    EXPECT_EQ(records().size(), 2u) << "the neighbouring types are the caller's";
}

TEST_F(RecordDrops, WhenTheRecordCannotFitAnEmptyPart)
{
    ASSERT_GE(xdiag_trace_init(1024, nullptr), 0);
    // The large entries are sized against this number: a 300-byte payload cannot fit 256 bytes,
    // but with bigger parts it could be written and the test would lose its premise.
    ASSERT_EQ(__xdiag_trace_system.bufferSize, 256u);
    drain_all();
    for (const Emitter& emitter : emitters()) {
        // Calling an empty std::function would throw std::bad_function_call.
        if (!emitter.large) {
            continue;
        }
        SCOPED_TRACE(emitter.what);
        const uint32_t before = recordCount();
        emitter.large(&channel);
        // A part's anchor counts as a record too, so an unchanged count also means that the failed
        // attempt added no anchor.
        EXPECT_EQ(recordCount(), before);
        EXPECT_TRUE(records().empty());
    }
}

} // namespace
