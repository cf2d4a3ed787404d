// The Perfetto track-event writer, read back as a consumer resolves it (tests/support/perfetto_trace.h): tracks
// and their names, events with their times, categories, names and arguments, slices on lanes, counters, lost
// records, the bounds on its tables, and the size the interning and the incremental clock buy.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perfetto_trace.h"
#include "perfetto_writer.h"

namespace {

using xdiag_dump::PerfettoWriter;
using xdiag_dump::TraceArg;
using xdiag_dump::TraceArgs;
using xdiag_test::PerfettoEvent;
using xdiag_test::PerfettoTrace;
using xdiag_test::readPerfettoTrace;

// Feeds the Perfetto writer with thread, slice, counter and loss events and checks the trace that
// a reader rebuilds from its output. Most tests use a helper that names the process first, then
// flushes and parses the stream when the trace is asked for. The expectations are about resolved
// values, so they hold however the writer splits or interns them; the tests on interning, size and
// batching look at the bytes as well. The four constants are the event types as the reader reports
// them.
constexpr int kBegin = 1;
constexpr int kEnd = 2;
constexpr int kInstant = 3;
constexpr int kCounter = 4;

// A writer on a string stream, read back when the test asks.
struct Written {
    // Must stay declared before the writer, which is built on it: members are constructed in this
    // order and destroyed in reverse.
    std::ostringstream out;
    PerfettoWriter writer{out};

    Written() { writer.process(7, "cell-7"); }
    PerfettoTrace trace()
    {
        // Flushing comes before reading, since events may still be held in an unfinished batch.
        // The check is a non-fatal one because a fatal one can't be used in a function that
        // returns a value.
        EXPECT_TRUE(writer.flush());
        PerfettoTrace trace = readPerfettoTrace(out.str());
        for (const std::string& error : trace.errors) {
            ADD_FAILURE() << error;
        }
        return trace;
    }
};

TEST(PerfettoWriter, ThreadsAreTracksOfTheHostProcess)
{
    Written w;
    w.writer.nameThread(101, "camera");
    w.writer.instant(1000, 101, "demo/camera", "message", {});
    w.writer.instant(2000, 102, "demo/camera", "message", {});
    const PerfettoTrace trace = w.trace();

    // The lookups give 0 for a track that isn't there, so the fatal checks below come before at(),
    // which would throw.
    const uint64_t camera = trace.threadTrack(101);
    const uint64_t unnamed = trace.threadTrack(102);
    ASSERT_NE(camera, 0u);
    ASSERT_NE(unnamed, 0u);
    ASSERT_NE(trace.processTrack(7), 0u);
    EXPECT_EQ(trace.tracks.at(trace.processTrack(7)).name, "cell-7");
    EXPECT_EQ(trace.tracks.at(camera).name, "camera");
    // A thread that was never named still gets its own track, with an empty name.
    EXPECT_EQ(trace.tracks.at(unnamed).name, "");
    for (const uint64_t thread : {camera, unnamed}) {
        EXPECT_EQ(trace.tracks.at(thread).pid, 7);
        // Thread tracks are tied to the process by their pid and not by a parent track.
        EXPECT_EQ(trace.tracks.at(thread).parent, 0u);
    }
    EXPECT_EQ(trace.on(camera).size(), 1u);
    EXPECT_EQ(trace.on(unnamed).size(), 1u);
}

TEST(PerfettoWriter, InstantsKeepTheirCategoryNameAndArguments)
{
    Written w;
    const std::string longText(200, 'q');
    // The values sit at the edges of their kinds: a negative number, the largest unsigned 64-bit
    // one, which must not turn into -1, a pointer shown in hex, a long text and an empty one.
    const TraceArgs args{TraceArg::integer("negative", -5),
                         TraceArg::unsignedInt("big", ~0ull),
                         TraceArg::pointer("object", 0x10b0000000000001ull),
                         TraceArg::flag("pass", true),
                         TraceArg::string("text", "frame 1 acquired"),
                         TraceArg::string("long", longText),
                         TraceArg::string("empty", "")};
    w.writer.instant(5000, 101, "demo/camera", "message", args);
    // The same event again, so that its texts take the path for repeated values while the first
    // event took the one for new values; both must read the same.
    w.writer.instant(6000, 101, "demo/camera", "message", args);
    const PerfettoTrace trace = w.trace();

    ASSERT_EQ(trace.events.size(), 2u);
    for (const PerfettoEvent& event : trace.events) {
        EXPECT_EQ(event.type, kInstant);
        EXPECT_EQ(event.category, "demo/camera");
        EXPECT_EQ(event.name, "message");
        EXPECT_EQ(event.args, (std::map<std::string, std::string>{{"negative", "-5"},
                                                                   {"big", "18446744073709551615"},
                                                                   {"object", "0x10b0000000000001"},
                                                                   {"pass", "true"},
                                                                   {"text", "frame 1 acquired"},
                                                                   {"long", longText},
                                                                   {"empty", ""}}));
    }
    EXPECT_EQ(trace.events[0].ts, 5000u);
    EXPECT_EQ(trace.events[1].ts, 6000u);
}

// Times written as deltas on a sequence's own clock come back exact, also when an event goes back in time.
TEST(PerfettoWriter, TimesSurviveTheIncrementalClock)
{
    // Covers zero deltas, large start times, steps backwards, and jumps to and from the largest
    // signed 64-bit value.
    const std::vector<std::vector<uint64_t>> cases = {
        {0, 0, 1},
        {1000, 1000, 1000},
        {175000000000ull, 175000000001ull, 175000200000ull},
        {5000, 4000, 4500, 3000, 9000},
        {~0ull >> 1, 1, ~0ull >> 1},
    };
    for (const auto& times : cases) {
        Written w;
        for (const uint64_t ns : times) {
            w.writer.instant(ns, 1, "c", "n", {});
            // Shares the thread and time of the instant before it, so two kinds of event in turn
            // advance the clock, and the counters must give the same list of times.
            w.writer.threadCounter(ns, 1, "depth", 3);
        }
        const PerfettoTrace trace = w.trace();
        std::vector<uint64_t> instants;
        std::vector<uint64_t> counters;
        for (const PerfettoEvent& event : trace.events) {
            (event.type == kCounter ? counters : instants).push_back(event.ts);
        }
        EXPECT_EQ(instants, times);
        EXPECT_EQ(counters, times);
    }
}

// A name, category or argument name is defined once per sequence and then only referred to; a text value is
// written inline the first time and interned when it comes again, so values that never repeat cost no entry.
TEST(PerfettoWriter, RepeatedTextsAreInternedOncePerSequence)
{
    Written w;
    for (int i = 0; i < 50; ++i) {
        for (const uint32_t thread : {1u, 2u}) {
            w.writer.instant(1000 + i, thread, "demo/camera", "message",
                             {TraceArg::string("verdict", "pass"),
                              TraceArg::string("text", i == 7 && thread == 1 ? "seen once" : "again")});
        }
    }
    const PerfettoTrace trace = w.trace();
    EXPECT_EQ(trace.events.size(), 100u);
    const std::string& bytes = trace.plain;
    // Searches the raw packet bytes, because the resolved events would look the same with or
    // without interning.
    const auto count = [&bytes](const std::string& text) {
        size_t found = 0;
        for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    // Two threads make two sequences, so a name defined once in each is found twice.
    EXPECT_EQ(count("demo/camera"), 2u);
    EXPECT_EQ(count("message"), 2u);
    EXPECT_EQ(count("verdict"), 2u);
    // Per sequence a repeated value appears once inline and once as its interned entry: 2 * 2 = 4.
    // The text that came once has its inline copy alone.
    EXPECT_EQ(count("pass"), 4u);
    EXPECT_EQ(count("again"), 4u);
    EXPECT_EQ(count("seen once"), 1u);
}

TEST(PerfettoWriter, AThreadEventCostsAboutTwentyBytes)
{
    Written w;
    // Pays for the track and the name definitions before the measurement starts, so the average
    // covers the events alone.
    w.writer.instant(0, 1, "demo/camera", "message", {});
    const uint64_t before = w.writer.bytesEncoded();
    constexpr int kEvents = 1000;
    for (int i = 1; i <= kEvents; ++i) {
        w.writer.instant(uint64_t(i) * 10000, 1, "demo/camera", "message", {});
    }
    const double perEvent = double(w.writer.bytesEncoded() - before) / kEvents;
    EXPECT_LE(perEvent, 20.0);
    EXPECT_EQ(w.trace().events.size(), size_t(kEvents + 1));
}

// What goes out is deflated packets only, read back as the packets themselves, and much smaller than they are.
TEST(PerfettoWriter, PacketsGoOutDeflatedInBatches)
{
    Written w;
    constexpr int kEvents = 20000; // several batches
    for (int i = 0; i < kEvents; ++i) {
        // Each text is different, so every event brings new bytes, and the three threads keep
        // several sequences mixed in the batches.
        w.writer.instant(uint64_t(i) * 1000, 1 + i % 3, "demo/camera", "message",
                         {TraceArg::string("text", "frame " + std::to_string(i) + " acquired")});
    }
    // Flushes the writer, so it has to come before the sizes are compared; otherwise a last batch
    // might be missing from them.
    const PerfettoTrace trace = w.trace();
    EXPECT_EQ(trace.events.size(), size_t(kEvents));
    EXPECT_EQ(trace.events.back().args.at("text"), "frame 19999 acquired");
    // The inflated packets must add up to exactly what the writer counted before deflating, and
    // the stream must take less than a third of that.
    EXPECT_EQ(trace.plain.size(), w.writer.bytesEncoded());
    EXPECT_LT(w.writer.bytesWritten() * 3, w.writer.bytesEncoded());
    const std::string written = w.out.str();
    EXPECT_EQ(w.writer.bytesWritten(), written.size());
    const auto top = xdiag_test::ProtoMessage::parse(written);
    ASSERT_TRUE(top);
    // More than one top-level packet shows that the output was split into batches.
    EXPECT_GT(top->fields().size(), 1u);
    for (const xdiag_test::ProtoField& packet : top->fields()) {
        const auto parsed = xdiag_test::ProtoMessage::parse(packet.bytes);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->has(50));
    }
}

TEST(PerfettoWriter, SlicesNestOnTheirLanes)
{
    Written w;
    w.writer.nameThread(5, "inspection");
    w.writer.sliceBegin(100, 5, 0, "demo/inspection", "tool run", {TraceArg::integer("id", 1)});
    // Overlaps the first slice, which runs from 100 to 200 while this one runs from 150 to 300. On
    // one track the end at 200 would close the slice begun last, hence the second lane.
    w.writer.sliceBegin(150, 5, 1, "demo/inspection", "tool run", {TraceArg::integer("id", 2)});
    w.writer.sliceEnd(200, 5, 0, {});
    w.writer.sliceEnd(300, 5, 1, {TraceArg::flag("unclosed", true)});
    const PerfettoTrace trace = w.trace();

    const uint64_t thread = trace.threadTrack(5);
    // Lane 0 is the thread's own track; lane 1 gets a track below it, named after the thread.
    const uint64_t lane = trace.namedTrack("inspection lane 1");
    ASSERT_NE(lane, 0u);
    EXPECT_EQ(trace.tracks.at(lane).parent, thread);
    const auto onThread = trace.on(thread);
    const auto onLane = trace.on(lane);
    ASSERT_EQ(onThread.size(), 2u);
    ASSERT_EQ(onLane.size(), 2u);
    EXPECT_EQ(onThread[0].type, kBegin);
    EXPECT_EQ(onThread[0].name, "tool run");
    EXPECT_EQ(onThread[0].args.at("id"), "1");
    EXPECT_EQ(onThread[1].type, kEnd);
    EXPECT_EQ(onThread[1].ts, 200u);
    EXPECT_EQ(onLane[0].ts, 150u);
    EXPECT_EQ(onLane[1].ts, 300u);
    EXPECT_EQ(onLane[1].args.at("unclosed"), "true");
}

TEST(PerfettoWriter, CountersHaveTracksUnderTheirThreadOrTheProcess)
{
    Written w;
    w.writer.nameThread(3, "network");
    w.writer.threadCounter(100, 3, "queueDepth", 4);
    w.writer.threadCounter(200, 3, "queueDepth", -2);
    // Goes back to time 50 after a thread counter at 200: counters of the process need not follow
    // the times of the threads.
    w.writer.processCounter(50, "exposure us", 800);
    w.writer.processCounter(90, "exposure us", 1100);
    // An ordinary event on the same thread, which must not turn up among the counter's values.
    w.writer.instant(150, 3, "demo/network", "netdata", {});
    const PerfettoTrace trace = w.trace();

    uint64_t depth = 0;
    uint64_t exposure = 0;
    // Track ids are the writer's own choice, so the counters are found by name and kind.
    for (const auto& [uuid, track] : trace.tracks) {
        if (track.counter && track.name == "queueDepth") {
            depth = uuid;
        }
        if (track.counter && track.name == "exposure us") {
            exposure = uuid;
        }
    }
    ASSERT_NE(depth, 0u);
    ASSERT_NE(exposure, 0u);
    EXPECT_EQ(trace.tracks.at(depth).parent, trace.threadTrack(3));
    EXPECT_TRUE(trace.tracks.at(trace.tracks.at(exposure).parent).process);
    const auto values = [&trace](uint64_t track) {
        std::vector<std::pair<uint64_t, int64_t>> found;
        for (const PerfettoEvent& event : trace.on(track)) {
            EXPECT_EQ(event.type, kCounter);
            // The fallback is a number no case writes, so a counter event without a value shows up
            // as a mismatch.
            found.emplace_back(event.ts, event.counter.value_or(99999));
        }
        return found;
    };
    EXPECT_EQ(values(depth), (std::vector<std::pair<uint64_t, int64_t>>{{100, 4}, {200, -2}}));
    EXPECT_EQ(values(exposure), (std::vector<std::pair<uint64_t, int64_t>>{{50, 800}, {90, 1100}}));
}

TEST(PerfettoWriter, LostRecordsAreMarkedOnTheirOwnTrack)
{
    Written w;
    // Puts an event on a normal track, so that finding a single mark below shows the two are kept
    // apart.
    w.writer.instant(10, 1, "c", "n", {});
    w.writer.lost(500, 1204, {TraceArg::string("since", "12.004 s")});
    const PerfettoTrace trace = w.trace();

    const uint64_t lost = trace.namedTrack("lost records");
    ASSERT_NE(lost, 0u);
    const auto marks = trace.on(lost);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].type, kInstant);
    EXPECT_EQ(marks[0].ts, 500u);
    EXPECT_EQ(marks[0].name, "records lost");
    // The count becomes an argument of its own, beside those the caller passed.
    EXPECT_EQ(marks[0].args, (std::map<std::string, std::string>{{"records", "1204"}, {"since", "12.004 s"}}));
}

// Past the bound on thread tracks, further threads share one track and carry their id; nothing is dropped.
TEST(PerfettoWriter, ThreadsPastTheBoundShareATrack)
{
    Written w;
    // Two threads more than have tracks: with a bound of 10, threads 11 and 12 would share one.
    const uint32_t threads = uint32_t(PerfettoWriter::kMaxThreadTracks) + 2;
    for (uint32_t tid = 1; tid <= threads; ++tid) {
        w.writer.instant(tid, tid, "c", "n", {});
        w.writer.threadCounter(tid, tid, "v", tid);
    }
    // Slices of two threads on the shared track would end each other's: they are marked instants there.
    w.writer.sliceBegin(10000, threads - 1, 0, "c", "span", {});
    w.writer.sliceBegin(10001, threads, 0, "c", "span", {});
    w.writer.sliceEnd(10002, threads - 1, 0, {});
    const PerfettoTrace trace = w.trace();
    const uint64_t other = trace.namedTrack("other threads");
    ASSERT_NE(other, 0u);
    const auto shared = trace.on(other);
    // Two threads with an instant and a counter each, then the three slice calls: 2 * 2 + 3 = 7,
    // in the order they were written.
    ASSERT_EQ(shared.size(), 7u);
    EXPECT_EQ(shared[0].args.at("thread"), std::to_string(threads - 1));
    // A counter value can't be drawn on the shared track, so it arrives as an argument of an event
    // there.
    EXPECT_EQ(shared[1].args.at("value"), std::to_string(threads - 1));
    EXPECT_EQ(shared[3].args.at("thread"), std::to_string(threads));
    for (size_t i = 4; i < 7; ++i) {
        EXPECT_EQ(shared[i].type, kInstant);
    }
    EXPECT_EQ(shared[4].args.at("slice"), "begin");
    EXPECT_EQ(shared[5].args.at("thread"), std::to_string(threads));
    // An end is called without a name, so the writer supplies this one.
    EXPECT_EQ(shared[6].name, "slice end");
    EXPECT_EQ(trace.events.size(), size_t(2 * threads + 3));
}

TEST(PerfettoWriter, FlushReportsAFailedStream)
{
    // Built by hand because the helper's trace() expects the flush to succeed.
    std::ostringstream out;
    PerfettoWriter writer(out);
    writer.process(1, "h");
    writer.instant(1, 1, "c", "n", {});
    // Breaks the stream after the events were handed over, so the failure has to come out through
    // flush().
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(writer.flush());
}

} // namespace
