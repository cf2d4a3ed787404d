// Several logs read as one: two hosts' logs placed by their times of day, and logs of one host, cut from one log,
// that read exactly as that log did.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dump_runner.h"
#include "log_builder.h"
#include "perfetto_trace.h"
#include "process_ids.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

using namespace xdiag_test::sample_times;

std::vector<nlohmann::json> jsonLines(const std::string& text)
{
    std::vector<nlohmann::json> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

// The process that wrote the left host's log; the right host's log is of an older form, without one.
constexpr uint32_t kLeftProcess = 501;

class LogMerge : public xdiag_test::DumpRunner {
protected:
    // Host "left" counts 1000 ticks/s from kUpper + 1000 at kStart; host "right" 2000 ticks/s from 7 * kUpper at
    // kStart + 0.25 s. Each writes three messages, at 0.1 s, 0.5 s and 0.9 s (left) and 0.3 s, 0.7 s and 1.1 s
    // (right) after kStart, so that they alternate in time but not in counter values.
    void SetUp() override
    {
        DumpRunner::SetUp();
        PartBuilder left;
        left.timeSync(kUpper + 1000, 1);
        left.anchor(kUpper + 1000, kStart, 0, kLeftProcess);
        for (uint32_t at : {1100u, 1500u, 1900u}) {
            left.record(XDIAG_RECORD_MESSAGE, at, 101, 1, bytes_of("left " + std::to_string(at)));
        }
        PartBuilder right;
        right.timeSync(7 * kUpper + 50, 1);
        right.anchor(7 * kUpper + 50, kStart + kSecond / 4);
        for (uint32_t at : {150u, 950u, 1750u}) {
            right.record(XDIAG_RECORD_MESSAGE, at, 101, 1, bytes_of("right " + std::to_string(at)));
        }
        left_ = file("left.trc", trc1_file(joined(system_info_block(sample_document("left")), left.bytes())));
        right_ = file("right.trc",
                      trc1_file(joined(system_info_block(sample_document("right", 2000)), right.bytes())));
    }
    std::string left_;
    std::string right_;
};

TEST_F(LogMerge, TwoHostsMergeByTheirTimesOfDay)
{
    // Either order on the command line gives the same order of records.
    for (const std::vector<std::string>& files : {std::vector<std::string>{left_, right_}, {right_, left_}}) {
        std::vector<std::string> arguments = {"--json", "--kind", "message"};
        arguments.insert(arguments.end(), files.begin(), files.end());
        std::vector<std::string> order;
        std::vector<double> seconds;
        for (const nlohmann::json& record : jsonLines(output(arguments))) {
            order.push_back(record["host"].get<std::string>() + ": " + record["text"].get<std::string>());
            seconds.push_back(record["time"]);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"left: left 1100", "right: right 150", "left: left 1500",
                                                   "right: right 950", "left: left 1900", "right: right 1750"}));
        // Seconds count from the earliest record of all, on one time line.
        const std::vector<double> expected = {0.1, 0.3, 0.5, 0.7, 0.9, 1.1};
        ASSERT_EQ(seconds.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(seconds[i], expected[i], 1e-9) << i;
        }
    }
    const std::string text = output({"--kind", "message", "--utc", left_, right_});
    EXPECT_NE(text.find("host:         left\n"), std::string::npos) << text;
    EXPECT_NE(text.find("host:         right\n"), std::string::npos) << text;
    EXPECT_NE(text.find("2026-12-26 14:03:20.300000  right       main        acq/cycle           message   "
                        "\"right 150\"\n"),
              std::string::npos)
        << text;
}

TEST_F(LogMerge, StatsCountEachHostApartOnTheOneTimeLine)
{
    const nlohmann::json stats = nlohmann::json::parse(output({"--stats", "--json", "--kind", "message", left_, right_}));
    EXPECT_EQ(stats["records"], 6);
    EXPECT_NEAR(stats["first"].get<double>(), 0.1, 1e-9);
    EXPECT_NEAR(stats["last"].get<double>(), 1.1, 1e-9) << "the right host's last record, read on its own clock";
    std::map<std::string, int> channels;
    for (const nlohmann::json& row : stats["channels"]) {
        channels[row["name"]] = row["records"];
    }
    EXPECT_EQ(channels, (std::map<std::string, int>{{"left acq/cycle", 3}, {"right acq/cycle", 3}}));
}

TEST_F(LogMerge, EachHostIsAProcessOfItsOwnInTheExports)
{
    const std::string chrome = pathOf("merged.json");
    ASSERT_EQ(run({"--chrome", chrome, left_, right_}), 0) << err_;
    const nlohmann::json trace = nlohmann::json::parse(contents(chrome));
    std::map<std::string, int> processes;
    std::set<int> messagePids;
    for (const nlohmann::json& event : trace["traceEvents"]) {
        if (event["name"] == "process_name") {
            processes[event["args"]["name"]] = event["pid"];
        }
        if (event["cat"] == "acq/cycle") {
            messagePids.insert(event["pid"].get<int>());
        }
    }
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_NE(processes["left"], processes["right"]);
    EXPECT_EQ(messagePids, (std::set<int>{processes["left"], processes["right"]}));
}

TEST_F(LogMerge, PerfettoGivesEachHostAProcessOnOneTimeLine)
{
    const xdiag_test::PerfettoTrace trace = perfettoExport({left_, right_});
    EXPECT_TRUE(trace.errors.empty()) << trace.errors.front();
    std::map<int64_t, std::string> processes;
    std::map<uint64_t, int64_t> threadPid;
    for (const auto& [uuid, track] : trace.tracks) {
        if (track.process) {
            processes[track.pid] = track.name;
        }
        if (track.thread) {
            threadPid[uuid] = track.pid;
        }
    }
    // The left log's process has its own id; the right log names none and gets one that no system hands out.
    const int64_t left = kLeftProcess;
    const int64_t right = xdiag_dump::ProcessIds::kOwnIds + 2;
    EXPECT_EQ(processes, (std::map<int64_t, std::string>{{left, "left"}, {right, "right"}}));
    std::vector<std::pair<int64_t, uint64_t>> messages; // pid, ns
    for (const xdiag_test::PerfettoEvent& event : trace.events) {
        if (event.category == "acq/cycle") {
            messages.emplace_back(threadPid[event.track], event.ts);
        }
    }
    const std::vector<std::pair<int64_t, uint64_t>> expected = {{left, 100000000},  {right, 300000000},
                                                                {left, 500000000},  {right, 700000000},
                                                                {left, 900000000}, {right, 1100000000}};
    EXPECT_EQ(messages, expected);
    // Both anchors put the one time line at the same instant of the real-time clock.
    ASSERT_EQ(trace.realtime.size(), 2u);
    for (const auto& [boot, realtime] : trace.realtime) {
        EXPECT_EQ(realtime - int64_t(boot), kStart);
    }
}

TEST_F(LogMerge, AHostWithoutTimesOfDayIsNamedAndComesFirst)
{
    PartBuilder bare;
    bare.timeSync(kUpper, 1);
    bare.record(XDIAG_RECORD_MESSAGE, 5, 101, 1, bytes_of("bare"));
    const std::string log = file("bare.trc", trc1_file(joined(system_info_block(sample_document("bare")), bare.bytes())));
    EXPECT_EQ(run({"--json", "--kind", "message", left_, log}), 0);
    EXPECT_NE(err_.find("log 2 (bare) has no time of day"), std::string::npos) << err_;
    const std::vector<nlohmann::json> records = jsonLines(out_);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["text"], "bare");
}

// One host's log in three parts, the third after a loss of four records, with a thread named in the first part.
struct CutLog {
    std::vector<uint8_t> whole;
    std::vector<std::vector<uint8_t>> pieces;
};

CutLog cutLog()
{
    PartBuilder first;
    first.timeSync(kUpper + 1000, 1);
    first.anchor(kUpper + 1000, kStart);
    first.record(XDIAG_RECORD_MESSAGE, 1000, 101, 1, bytes_of("a1"));
    first.name(1100, XDIAG_NAME_TASK_SET, 202, "worker");
    first.record(XDIAG_RECORD_OPERATION, 1200, 202, 1, words_of({0x101}));
    PartBuilder second;
    second.timeSync(kUpper + 2000, 5);
    second.anchor(kUpper + 2000, kStart + kSecond);
    second.record(XDIAG_RECORD_MESSAGE, 2000, 202, 1, bytes_of("b1"));
    second.record(XDIAG_RECORD_MESSAGE, 2500, 101, 1, bytes_of("b2"));
    PartBuilder third;
    third.timeSync(kUpper + 3000, 12);
    third.anchor(kUpper + 3000, kStart + 2 * kSecond);
    third.record(XDIAG_RECORD_MESSAGE, 3010, 202, 1, bytes_of("c1"));
    // Each piece's document was built when the piece was started: the later ones know the worker.
    const std::vector<uint8_t> early = system_info_block(sample_document("cell"));
    const std::vector<uint8_t> later = system_info_block(sample_document("cell", 1000, ",\"worker\":202"));
    CutLog cut;
    cut.whole = trc1_file(joined(joined(joined(early, first.bytes()), second.bytes()), third.bytes()));
    cut.pieces = {trc1_file(joined(early, first.bytes())), trc1_file(joined(later, second.bytes())),
                  trc1_file(joined(later, third.bytes()))};
    return cut;
}

TEST_F(LogMerge, LogsCutFromOneLogReadExactlyAsIt)
{
    const CutLog cut = cutLog();
    const std::string whole = file("whole.trc", cut.whole);
    const std::string a = file("a.trc", cut.pieces[0]);
    const std::string b = file("b.trc", cut.pieces[1]);
    const std::string c = file("c.trc", cut.pieces[2]);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, {"--utc"}, {"--stats"}, {"--stats", "--json"}, {"--thread", "worker"}}) {
        std::vector<std::string> single = mode;
        single.push_back(whole);
        const std::string expected = output(single);
        std::vector<std::string> merged = mode;
        merged.insert(merged.end(), {c, a, b});
        EXPECT_EQ(output(merged), expected) << (mode.empty() ? "text" : mode.front());
    }
    EXPECT_NE(output({c, a, b}).find("records lost: 4, of unknown thread and channel"), std::string::npos);
    // And trimmed into one log again, byte for byte the log the whole one trims into.
    const std::string fromWhole = pathOf("from-whole.trc");
    const std::string fromPieces = pathOf("from-pieces.trc");
    EXPECT_EQ(output({"--write", fromWhole, "--kind", "message", whole}), "");
    EXPECT_EQ(output({"--write", fromPieces, "--kind", "message", b, c, a}), "");
    EXPECT_EQ(contents(fromPieces), contents(fromWhole));
    EXPECT_EQ(output({"--json", fromPieces}), output({"--json", fromWhole}));
}

TEST_F(LogMerge, WriteRefusesLogsOfSeveralHosts)
{
    const std::string out = pathOf("mixed.trc");
    EXPECT_EQ(run({"--write", out, left_, right_}), 2);
    EXPECT_NE(err_.find("--write takes logs of one host"), std::string::npos) << err_;
    EXPECT_TRUE(contents(out).empty());
}

// Three logs that all name the host "cell", each with a span "x" on thread 101:
// - A, process 300, opens x at 200 ms, loses six records, closes x at 700 ms;
// - B, process 300 of another machine (its counter far from A's at the same time of day), x from 300 to 500 ms;
// - C, process 301 on A's machine (its anchor agrees with A's counter), numbering its own records from 50.
// Times are milliseconds after kStart; each clock counts 1000 ticks a second.
class OneHostName : public xdiag_test::DumpRunner {
protected:
    static std::vector<uint8_t> spanName(const char* name) { return joined(words_of({0, 0}), bytes_of(name)); }

    void SetUp() override
    {
        DumpRunner::SetUp();
        const uint64_t a = kUpper + 1000; // A's and C's counter at kStart
        PartBuilder first;
        first.timeSync(a, 1);
        first.anchor(a, kStart, 0, 300);
        first.record(XDIAG_RECORD_MESSAGE, uint32_t(a + 100), 101, 1, bytes_of("a 100"));
        first.record(XDIAG_RECORD_SPAN_OPEN, uint32_t(a + 200), 101, 1, spanName("x"));
        first.timeSync(a + 600, 10);
        first.record(XDIAG_RECORD_SPAN_CLOSE, uint32_t(a + 700), 101, 1, spanName("x"));
        first.record(XDIAG_RECORD_MESSAGE, uint32_t(a + 900), 101, 1, bytes_of("a 900"));
        const uint64_t b = 5 * kUpper; // B's counter at kStart
        PartBuilder second;
        second.timeSync(b + 250, 1);
        second.anchor(b + 250, kStart + kSecond / 4, 0, 300);
        second.record(XDIAG_RECORD_SPAN_OPEN, uint32_t(b + 300), 101, 1, spanName("x"));
        second.record(XDIAG_RECORD_SPAN_CLOSE, uint32_t(b + 500), 101, 1, spanName("x"));
        second.record(XDIAG_RECORD_MESSAGE, uint32_t(b + 600), 101, 1, bytes_of("b 600"));
        PartBuilder third;
        third.timeSync(a + 350, 50);
        third.anchor(a + 350, kStart + 350 * kSecond / 1000, 0, 301);
        third.record(XDIAG_RECORD_MESSAGE, uint32_t(a + 400), 101, 1, bytes_of("c 400"));
        const std::vector<uint8_t> document = system_info_block(sample_document("cell"));
        a_ = file("a.trc", trc1_file(joined(document, first.bytes())));
        b_ = file("b.trc", trc1_file(joined(document, second.bytes())));
        c_ = file("c.trc", trc1_file(joined(document, third.bytes())));
    }
    std::string a_;
    std::string b_;
    std::string c_;
};

TEST_F(OneHostName, MachinesAreToldApartByTheirClocks)
{
    EXPECT_EQ(run({"--json", "--kind", "message", b_, c_, a_}), 0) << err_;
    EXPECT_NE(err_.find("log 2 names the host \"cell\" as an earlier log does, but their counters disagree"),
              std::string::npos)
        << err_;
    std::vector<std::string> order;
    for (const nlohmann::json& record : jsonLines(out_)) {
        if (record["kind"] == "message") {
            order.push_back(record["text"]);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a 100", "c 400", "b 600", "a 900"})) << "by time of day";

    ASSERT_EQ(run({"--stats", "--json", a_, b_, c_}), 0) << err_;
    const nlohmann::json stats = nlohmann::json::parse(out_);
    EXPECT_EQ(stats["lost"]["records"], 6)
        << "A's loss alone: C numbers its records apart from A, its machine's other process";
    const size_t mains = size_t(std::count_if(stats["threads"].begin(), stats["threads"].end(),
                                              [](const nlohmann::json& row) { return row["id"] == 101; }));
    EXPECT_EQ(mains, 2u) << "thread 101 of each machine apart: " << stats["threads"].dump();

    const xdiag_test::PerfettoTrace trace = perfettoExport({a_, b_, c_});
    EXPECT_TRUE(trace.errors.empty());
    std::set<int64_t> pids;
    for (const auto& [uuid, track] : trace.tracks) {
        if (track.process) {
            pids.insert(track.pid);
        }
    }
    // B's process has A's id on another machine: it takes one of its own.
    EXPECT_EQ(pids, (std::set<int64_t>{300, 301, int64_t(xdiag_dump::ProcessIds::kOwnIds) + 2}));

    // One machine's logs make one log; two machines' do not.
    EXPECT_EQ(run({"--write", pathOf("ac.trc"), a_, c_}), 0) << err_;
    EXPECT_EQ(run({"--write", pathOf("ab.trc"), a_, b_}), 2);
    EXPECT_NE(err_.find("--write takes logs of one host"), std::string::npos) << err_;
}

TEST_F(OneHostName, SpansPairWithinTheirOwnLogAndALossCutsOnlyItsOwn)
{
    ASSERT_EQ(run({"--stats", "--json", a_, b_, c_}), 0) << err_;
    const nlohmann::json stats = nlohmann::json::parse(out_);
    ASSERT_EQ(stats["spans"].size(), 1u) << stats.dump();
    const nlohmann::json& x = stats["spans"][0];
    EXPECT_EQ(x["name"], "x");
    EXPECT_EQ(x["count"], 1) << "B's span, whole";
    EXPECT_NEAR(x["maxSeconds"].get<double>(), 0.2, 1e-9);
    EXPECT_EQ(x["cutByLoss"], 1) << "A's span, cut at A's loss";
    EXPECT_EQ(x["unclosed"], 0);
    EXPECT_EQ(x["unmatchedCloses"], 1) << "A's close behind the loss";

    const std::string chrome = pathOf("cell.json");
    ASSERT_EQ(run({"--chrome", chrome, a_, b_, c_}), 0) << err_;
    const nlohmann::json trace = nlohmann::json::parse(contents(chrome));
    std::map<int, std::string> spans; // pid: how the span ended
    for (const nlohmann::json& event : trace["traceEvents"]) {
        if (event["name"] == "x" && event["ph"] == "X") {
            const nlohmann::json& args = event["args"];
            spans[event["pid"]] = args.contains("cutByLoss") ? "cut" : args.contains("end") ? "end" : "?";
            EXPECT_EQ(event["tid"], 101) << "each on its thread's own lane: " << event.dump();
        }
    }
    EXPECT_EQ(spans, (std::map<int, std::string>{{300, "cut"}, {int(xdiag_dump::ProcessIds::kOwnIds) + 2, "end"}}));
}

} // namespace
