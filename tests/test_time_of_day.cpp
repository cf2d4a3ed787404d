// Times of day: the bounds the query takes, the texts the reader prints, and logs whose anchor records pair the
// counter with the real-time clock, read across a step of that clock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dump_runner.h"
#include "host_objects.h"
#include "log_builder.h"
#include "log_reader.h"
#include "perfetto_trace.h"
#include "time_of_day.h"
#include "record_walker.h"
#include "xdiag.h"
#include "xsys.h"

namespace {

using namespace xdiag_reader;
using namespace xdiag_test;

using namespace xdiag_test::sample_times;

const std::string kDocument = xdiag_test::sample_document("cell-7");

void useZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

TEST(TimeBounds, EveryFormParsesAndTheRestIsRefused)
{
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        const char* text;
        Zone zone;
        TimeBound::Form form;
        int64_t nanoseconds; // since midnight or since 1970 UTC
    };
    const Case cases[] = {
        {"14:03", Zone::Utc, TimeBound::Form::TimeOfDay, (14 * 3600 + 3 * 60) * kSecond},
        {"14:03:20.25", Zone::Local, TimeBound::Form::TimeOfDay, (14 * 3600 + 3 * 60 + 20) * kSecond + kSecond / 4},
        {"2026-12-26T14:03:20Z", Zone::Local, TimeBound::Form::DateTime, kStart},
        {"2026-12-26 14:03:20.5", Zone::Utc, TimeBound::Form::DateTime, kStart + kSecond / 2},
        {"2026-12-26T15:03:20+01:00", Zone::Utc, TimeBound::Form::DateTime, kStart},
        {"2026-12-26T13:33:20-0030", Zone::Utc, TimeBound::Form::DateTime, kStart},
        // Without a zone, in the zone asked for: local is CET in winter, CEST in summer.
        {"2026-12-26T15:03:20", Zone::Local, TimeBound::Form::DateTime, kStart},
        {"2026-07-01T02:00", Zone::Local, TimeBound::Form::DateTime, 1782864000 * kSecond},
        {"2026-12-26", Zone::Utc, TimeBound::Form::DateTime, 1798243200 * kSecond},
    };
    for (const Case& c : cases) {
        TimeBound bound;
        std::string error;
        ASSERT_TRUE(parseTimeBound(c.text, c.zone, bound, error)) << c.text << ": " << error;
        EXPECT_EQ(bound.form, c.form) << c.text;
        EXPECT_EQ(bound.nanoseconds, c.nanoseconds) << c.text;
    }
    TimeBound seconds;
    std::string error;
    ASSERT_TRUE(parseTimeBound("2.5", Zone::Utc, seconds, error));
    EXPECT_EQ(seconds.form, TimeBound::Form::Seconds);
    EXPECT_EQ(seconds.seconds, 2.5);
    for (const char* bad : {"", "x", "24:00", "14:60", "14:03:", "14:03:20.", "2026-13-01", "2026-12-26T14",
                            "2026-12-26T14:03Q", "2026-12-26T14:03+25:00", "1.5s", "nan"}) {
        TimeBound bound;
        std::string reason;
        EXPECT_FALSE(parseTimeBound(bad, Zone::Utc, bound, reason)) << bad;
        EXPECT_FALSE(reason.empty()) << bad;
    }
}

TEST(TimeOfDayTexts, MicrosecondsInUtcAndInTheLocalZone)
{
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    const int64_t at = kStart + 123456789;
    EXPECT_EQ(isoUtcText(at), "2026-12-26T14:03:20.123456Z");
    EXPECT_EQ(timeOfDayText(at, Zone::Utc), "2026-12-26 14:03:20.123456");
    EXPECT_EQ(timeOfDayText(at, Zone::Local), "2026-12-26 15:03:20.123456+01:00");
    EXPECT_EQ(timeOfDayText(1782864000 * kSecond, Zone::Local), "2026-07-01 02:00:00.000000+02:00");
    // Before 1970 the fraction still counts forward from the second.
    EXPECT_EQ(isoUtcText(-kSecond / 4), "1969-12-31T23:59:59.750000Z");
    EXPECT_EQ(isoUtcText(0), "1970-01-01T00:00:00.000000Z");
}

// The id of the process that wrote the logs built here.
constexpr uint32_t kProcess = 4242;

// A log across a step of the real-time clock: an hour forward at counter 2000, while the counter runs on.
std::vector<uint8_t> steppedLog()
{
    PartBuilder parts;
    parts.timeSync(kUpper + 1000, 1);
    parts.anchor(kUpper + 1000, kStart, 0, kProcess);
    parts.record(XDIAG_RECORD_MESSAGE, 1500, 101, 1, bytes_of("before the step"));
    parts.timeSync(kUpper + 2000, 3);
    parts.anchor(kUpper + 2000, kStart + 3601 * kSecond, 0, kProcess);
    parts.record(XDIAG_RECORD_MESSAGE, 2500, 101, 1, bytes_of("after the step"));
    return trc1_file(joined(system_info_block(kDocument), parts.bytes()));
}

TEST(TimeOfDayLog, TimesOfDayStepWithTheClockWhileTheOrderStaysTheCounters)
{
    const std::vector<uint8_t> bytes = steppedLog();
    const Log log = readLogFile(bytes.data(), bytes.size());
    ASSERT_TRUE(log.clean());
    ASSERT_TRUE(log.firstAnchor && log.anchor);
    EXPECT_EQ(log.firstAnchor->realtime, kStart);
    EXPECT_EQ(log.anchor->realtime, kStart + 3601 * kSecond);
    EXPECT_EQ(log.realtimeOf(kUpper + 2500), kStart + 3601 * kSecond + kSecond / 2);
    EXPECT_EQ(log.realtimeOf(kUpper + 1999), kStart + 3601 * kSecond - kSecond / 1000)
        << "from the last anchor read";
    EXPECT_EQ(log.recordCount, 4u) << "anchors are records with sequence numbers";
    EXPECT_EQ(log.processId, kProcess);
}

class TimeOfDayDump : public xdiag_test::DumpRunner {
protected:
    void SetUp() override
    {
        DumpRunner::SetUp();
        useZone("CET-1");
        log_ = file("stepped.trc", steppedLog());
    }
    std::string log_;
};

TEST_F(TimeOfDayDump, UtcAndLocalShowTimesOfDayWithMicroseconds)
{
    const std::string utc = output({"--utc", log_});
    EXPECT_NE(utc.find("2026-12-26 14:03:20.500000  main        acq/cycle           message   \"before the step\"\n"),
              std::string::npos)
        << utc;
    EXPECT_NE(utc.find("2026-12-26 15:03:21.500000  main        acq/cycle           message   \"after the step\"\n"),
              std::string::npos)
        << utc;
    EXPECT_NE(utc.find("2026-12-26 14:03:20.000000  0           #0                  anchor    ticks=4294968296 "
                       "utc=2026-12-26T14:03:20.000000Z process=4242\n"),
              std::string::npos)
        << utc;
    // The first time-sync record stands before the first anchor: it has no time of day.
    EXPECT_NE(utc.find("                         -  -           -                   time-sync seq=1\n"),
              std::string::npos)
        << utc;
    EXPECT_LT(utc.find("before the step"), utc.find("after the step"));
    const std::string local = output({"--local", log_});
    EXPECT_NE(local.find("2026-12-26 15:03:20.500000+01:00  main"), std::string::npos) << local;
    EXPECT_NE(local.find("2026-12-26 16:03:21.500000+01:00  main"), std::string::npos) << local;
}

TEST_F(TimeOfDayDump, WindowsTakeTimesOfDayAndDatesInEveryZone)
{
    struct Case {
        std::vector<std::string> window;
        std::vector<std::string> texts; // the messages inside it
    };
    const std::vector<Case> cases = {
        {{"--utc", "--since", "14:03:20.4"}, {"before the step", "after the step"}},
        {{"--utc", "--since", "14:03:20.6"}, {"after the step"}},
        {{"--since", "15:03:20.6"}, {"after the step"}}, // local, CET
        {{"--until", "2026-12-26T14:03:21Z"}, {"before the step"}},
        {{"--since", "2026-12-26T16:03:21.5+01:00", "--until", "2026-12-26T15:03:21.5Z"}, {"after the step"}},
        {{"--utc", "--since", "2026-12-27"}, {}},
        {{"--since", "0.6"}, {"after the step"}}, // seconds still count from the first record
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.window;
        arguments.insert(arguments.end(), {"--json", "--kind", "message", log_});
        std::vector<std::string> texts;
        std::istringstream lines(output(arguments));
        for (std::string line; std::getline(lines, line);) {
            texts.push_back(nlohmann::json::parse(line)["text"]);
        }
        EXPECT_EQ(texts, c.texts) << c.window.back();
    }
}

TEST_F(TimeOfDayDump, JsonAndStatsCarryTheTimesOfDay)
{
    std::istringstream lines(output({"--json", "--kind", "message", log_}));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const nlohmann::json first = nlohmann::json::parse(line);
    EXPECT_EQ(first["utc"], "2026-12-26T14:03:20.500000Z");
    EXPECT_EQ(first["realtime"], kStart + kSecond / 2);
    const std::string stats = output({"--stats", log_});
    EXPECT_NE(stats.find("time of day:  2026-12-26T14:03:20.000000Z to 2026-12-26T15:03:21.500000Z\n"),
              std::string::npos)
        << stats;
    const nlohmann::json document = nlohmann::json::parse(output({"--stats", "--json", log_}));
    EXPECT_EQ(document["firstUtc"], "2026-12-26T14:03:20.000000Z");
    EXPECT_EQ(document["lastUtc"], "2026-12-26T15:03:21.500000Z");
}

TEST_F(TimeOfDayDump, ExportsCarryTheRealTimeClock)
{
    const xdiag_test::PerfettoTrace trace = perfettoExport({log_});
    EXPECT_TRUE(trace.errors.empty());
    // One snapshot per anchor, on the trace clock the events use (counter ticks as nanoseconds).
    const std::vector<std::pair<uint64_t, int64_t>> expected = {{(kUpper + 1000) * 1000000, kStart},
                                                                {(kUpper + 2000) * 1000000, kStart + 3601 * kSecond}};
    EXPECT_EQ(trace.realtime, expected);
    EXPECT_NE(trace.processTrack(kProcess), 0u) << "the process has the id its log gives";
    const std::string chrome = pathOf("stepped.json");
    ASSERT_EQ(run({"--chrome", chrome, log_}), 0) << err_;
    const nlohmann::json document = nlohmann::json::parse(contents(chrome));
    const nlohmann::json anchors = document["otherData"]["timeOfDayAnchors"];
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0]["pid"], kProcess);
    EXPECT_EQ(anchors[0]["host"], "cell-7");
    EXPECT_EQ(anchors[0]["ts"], 0.0) << "the first anchor stands at the first record";
    EXPECT_EQ(anchors[0]["utc"], "2026-12-26T14:03:20.000000Z");
    EXPECT_EQ(anchors[0]["realtime"], kStart);
}

// Callers may write records of the anchor's type: only a record where and as the library writes its anchors
// (right behind a time-sync record, on channel 0, of an anchor's size, pairing the time-sync record's reading) is
// one; any other is the caller's, shown as such, and leaves the times of day alone.
TEST_F(TimeOfDayDump, OnlyAnchorsWhereTheLibraryWritesThemAreAnchors)
{
    // The reading of the time-sync record the record stands behind, a real time of 0 (1970) and a process.
    const auto anchorBytes = [](uint64_t counter) {
        return words_of({uint32_t(counter), uint32_t(counter >> 32), 0, 0, kProcess});
    };
    const std::vector<uint8_t> forged = anchorBytes(kUpper + 1000);
    const std::vector<uint8_t> offByOne = anchorBytes(kUpper + 999);
    struct Case {
        const char* what;
        std::function<void(PartBuilder&)> behindSync;
        bool anchor;
        bool process = false; // it names its process
    };
    const Case cases[] = {
        {"the library's", [](PartBuilder& p) { p.anchor(kUpper + 1000, kStart, 0, kProcess); }, true, true},
        {"an older log's, without the process", [](PartBuilder& p) { p.anchor(kUpper + 1000, kStart); }, true},
        {"a caller's text", [](PartBuilder& p) { p.record(0xa1, 1000, 101, 1, bytes_of("short")); }, false},
        {"on a caller's channel", [&](PartBuilder& p) { p.record(0xa1, 1000, 101, 1, forged); }, false},
        {"pairing another reading", [&](PartBuilder& p) { p.record(0xa1, 1000, 0, 0, offByOne); }, false},
        {"with a field list", [&](PartBuilder& p) { p.record(0xa1, 1000, 0, 0, forged, true); }, false},
        {"behind another record",
         [&](PartBuilder& p) {
             p.record(XDIAG_RECORD_MESSAGE, 1000, 101, 1, bytes_of("first"));
             p.record(0xa1, 1000, 0, 0, forged);
         },
         false},
    };
    for (const Case& c : cases) {
        PartBuilder parts;
        parts.timeSync(kUpper + 1000, 1);
        c.behindSync(parts);
        parts.record(XDIAG_RECORD_MESSAGE, 1500, 101, 1, bytes_of("later"));
        const std::string log = file("anchor.trc", trc1_file(joined(system_info_block(kDocument), parts.bytes())));
        EXPECT_EQ(run({"--json", log}), 0) << c.what << ": " << err_;
        EXPECT_EQ(err_, "") << c.what;
        std::istringstream lines(out_);
        std::vector<nlohmann::json> records;
        for (std::string line; std::getline(lines, line);) {
            records.push_back(nlohmann::json::parse(line));
        }
        ASSERT_GE(records.size(), 3u) << c.what;
        const nlohmann::json& typed = records[records.size() - 2];
        const nlohmann::json& later = records.back();
        EXPECT_EQ(typed["kind"], c.anchor ? "anchor" : "0x00a1") << c.what;
        EXPECT_EQ(typed.contains("anchorUtc"), c.anchor) << c.what;
        EXPECT_EQ(typed.value("anchorProcess", 0u), c.process ? kProcess : 0u) << c.what;
        EXPECT_EQ(later.contains("utc"), c.anchor) << c.what << ": " << later.dump();
    }
}

// ---- Anchors the library writes ----------------------------------------------------------------------------------

constexpr int64_t kHour = 3600 * kSecond;

// Nanoseconds since 1970 UTC of the date and time that opens a line of `xdiag-dump --utc`.
int64_t utcOfLine(const std::string& line)
{
    struct tm parts = {};
    int micro = 0;
    EXPECT_EQ(sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                     &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &micro),
              7)
        << line;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return int64_t(timegm(&parts)) * kSecond + int64_t(micro) * 1000;
}

// The lines of `text` that contain `word`, in order.
std::vector<std::string> linesWith(const std::string& text, const std::string& word)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find(word) != std::string::npos) {
            lines.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

class LibraryAnchors : public xdiag_test::DumpRunner {
protected:
    void SetUp() override
    {
        DumpRunner::SetUp();
        ASSERT_GE(xdiag_trace_init(1u << 16, nullptr), 0);
        ASSERT_GE(xdiag_trace_ready(), 0); // the document carries the calibrated clock rate
        xdiag_trace_channel* descriptors[] = {&channel};
        ASSERT_GE(xdiag_trace_registerChannels(1, descriptors), 0);
    }
    void TearDown() override
    {
        xsys_realtime_setOffset(0);
        DumpRunner::TearDown();
    }

    static inline xdiag_trace_channel channel{0, 0, 3, 0, 0, "test/anchors", "records around a clock step"};
};

// The clock is set an hour ahead between two appends: the part the second append drains opens with an anchor of
// the new time, so the reader's times of day jump by the hour while the records keep the counter's order.
TEST_F(LibraryAnchors, TimesOfDayStepWithTheClockAndTheOrderStaysTheCounters)
{
    xdiag_test::MemoryStream stream;
    uint32_t state = 0;
    ASSERT_GE(xdiag_trace_writeLogHeader(stream.get(), &state), 0);
    const int64_t start = xsys_realtime_read();
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "before the step");
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    xsys_realtime_setOffset(kHour);
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "after the step");
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    const int64_t end = xsys_realtime_read();

    const std::string utc = output({"--utc", file("stepped.trc", stream.bytes())});
    const std::vector<std::string> anchors = linesWith(utc, " anchor ");
    ASSERT_EQ(anchors.size(), 2u) << "one anchor opens each drained part\n" << utc;
    const std::vector<std::string> before = linesWith(utc, "\"before the step\"");
    const std::vector<std::string> after = linesWith(utc, "\"after the step\"");
    ASSERT_EQ(before.size(), 1u) << utc;
    ASSERT_EQ(after.size(), 1u) << utc;
    EXPECT_LT(utc.find(before[0]), utc.find(after[0])) << "the counter's order";
    const int64_t beforeAt = utcOfLine(before[0]);
    const int64_t afterAt = utcOfLine(after[0]);
    EXPECT_GE(beforeAt, start - 1000);
    EXPECT_LE(beforeAt, end - kHour);
    EXPECT_GE(afterAt, beforeAt + kHour) << utc;
    EXPECT_LE(afterAt, end + 1000) << utc;
    EXPECT_GE(utcOfLine(anchors[1]) - utcOfLine(anchors[0]), kHour) << utc;
}

// A caller writes records of the anchor's and the name record's types, one of them shaped as the library's
// anchor (a real time of 1970) and one as a name record for the caller's own thread: they are the caller's
// records, the times of day come from the library's anchor alone, the thread keeps its name, and the exports
// name the process by the id it has.
TEST_F(LibraryAnchors, CallersRecordsOfTheLibrarysTypesAreTheCallers)
{
    xdiag_test::MemoryStream stream;
    uint32_t state = 0;
    ASSERT_GE(xdiag_trace_writeLogHeader(stream.get(), &state), 0);
    ASSERT_GE(xdiag_traceSetTaskName(0, "caller"), 0);
    const int64_t start = xsys_realtime_read();
    uint64_t now = 0;
    xdiag_trace_getTime64(&now);
    const uint32_t self = xdiag_trace_getCurrentThreadId();
    const uint32_t forgedAnchor[5] = {uint32_t(now), uint32_t(now >> 32), 0, 0, 1};
    const uint32_t forgedName[2] = {XDIAG_NAME_TASK_SET, self};
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_TIME_ANCHOR, "a caller's text");
    xdiag_traceRecordDataWithText(&channel, XDIAG_RECORD_TIME_ANCHOR, forgedAnchor, sizeof forgedAnchor, nullptr);
    xdiag_traceRecordDataWithText(&channel, XDIAG_RECORD_NAME, forgedName, sizeof forgedName, "forged");
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "after them");
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    const int64_t end = xsys_realtime_read();
    const std::string log = file("callers.trc", stream.bytes());

    EXPECT_EQ(run({"--json", log}), 0) << err_;
    EXPECT_EQ(err_, "");
    std::vector<std::string> kinds;
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (record.value("channel", -1) == channel.id) {
            kinds.push_back(record["kind"]);
            ASSERT_TRUE(record.contains("utc")) << line;
            EXPECT_GE(record["realtime"].get<int64_t>(), start - 1000) << line;
            EXPECT_LE(record["realtime"].get<int64_t>(), end + 1000) << line;
            EXPECT_EQ(record["threadName"], "caller") << line;
            EXPECT_FALSE(record.contains("anchorUtc") || record.contains("nameKind")) << line;
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"0x00a1", "0x00a1", "0x00a2", "message"}));

    const xdiag_test::PerfettoTrace trace = perfettoExport({log});
    EXPECT_TRUE(trace.errors.empty());
    EXPECT_NE(trace.processTrack(int64_t(xsys_process_currentId())), 0u) << "the writing process's own id";
    const std::string chrome = pathOf("callers.json");
    ASSERT_EQ(run({"--chrome", chrome, log}), 0) << err_;
    const nlohmann::json document = nlohmann::json::parse(contents(chrome));
    for (const nlohmann::json& event : document["traceEvents"]) {
        EXPECT_EQ(event["pid"], xsys_process_currentId()) << event.dump();
    }
}

// Between part starts an anchor follows a time-sync record only when the clock was set: the first record after
// the upper counter half turns over, with the clock an hour ahead, takes one mid-part, pairing the stepped time.
TEST_F(LibraryAnchors, AStepSeenAtATimeSyncRecordInsideAPartTakesAnAnchor)
{
    xdiag_test::drain_all();
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "first");
    uint64_t now = 0;
    xdiag_trace_getTime64(&now);
    const uint64_t upper = now >> 32;
    xsys_realtime_setOffset(kHour);
    const int64_t stepped = xsys_realtime_read();
    // At most 2^32 ticks: the counter runs at no less than a million ticks a second on any source, and in practice
    // at no less than 2^30.
    while ((now >> 32) == upper) {
        xsys_sleep(0.01);
        xdiag_trace_getTime64(&now);
    }
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "second");
    const std::vector<std::vector<uint8_t>> parts = xdiag_test::drain_all();
    ASSERT_EQ(parts.size(), 1u);
    const std::vector<xdiag_test::Record> records = xdiag_test::walk_part(parts[0].data(), parts[0].size());
    std::vector<uint16_t> types;
    for (const xdiag_test::Record& record : records) {
        types.push_back(record.type);
    }
    const uint16_t sync = XDIAG_RECORD_TIMESYNC, anchor = XDIAG_RECORD_TIME_ANCHOR, message = XDIAG_RECORD_MESSAGE;
    ASSERT_EQ(types, (std::vector<uint16_t>{sync, anchor, message, sync, anchor, message}));
    xdiag_test::expect_anchor_behind(records[1], records[0]);
    xdiag_test::expect_anchor_behind(records[4], records[3]);
    int64_t opening = 0;
    int64_t inside = 0;
    std::memcpy(&opening, records[1].fixed.data() + 8, sizeof opening);
    std::memcpy(&inside, records[4].fixed.data() + 8, sizeof inside);
    EXPECT_LT(opening, stepped - kHour + 1);
    EXPECT_GE(inside, stepped);
    EXPECT_EQ(records[3].channel, records[0].channel + 2) << "the anchor takes a sequence number as the message does";
}

} // namespace
