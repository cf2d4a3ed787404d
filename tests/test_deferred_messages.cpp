// Deferred messages read back: the reader's text for each format spec equals {fmt}'s for the same arguments, the
// messages come out formatted from a log that lost parts and from a recorder file left by a process that died,
// every output mode shows them, and records whose format or arguments do not fit are shown raw.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deferred_format.h"
#include "dump_cli.h"
#include "dump_runner.h"
#include "host_objects.h"
#include "log_reader.h"
#include "perfetto_trace.h"
#include "record_fixture.h"
#include "recorder_file.h"
#include "xdiag.hpp"

namespace {

using namespace xdiag_reader;

// Sends messages through the header's macros or the raw record call, reads them back with the
// reader library or xdiag-dump, and compares the result with {fmt}'s text or a literal. Most
// library tests initialise the recorder, emit, and call drained_texts(), which empties it, so each
// check covers what was emitted since the one before. Two tests reach the reader by other ways: a
// log stream appended to twice, and a recorder file left behind by a child process. The
// DeferredDump tests save the drained parts to a file, run the tool on it and look into its
// output.
xdiag_trace_channel g_channel{1, 7, 0, 0, 0, "test/deferred", "deferred messages"};

// The deferred messages of drained parts, formatted; "(raw)" for a deferred record the reader does not format.
std::vector<std::string> drained_texts()
{
    std::vector<uint8_t> parts;
    for (const std::vector<uint8_t>& part : xdiag_test::drain_all()) {
        parts.insert(parts.end(), part.begin(), part.end());
    }
    const Log log = readRawParts(parts.data(), parts.size(), nullptr, 0);
    EXPECT_TRUE(log.clean());
    std::vector<std::string> texts;
    for (const Record& record : log.records) {
        if (record.type == XDIAG_RECORD_DEFERRED) {
            const std::optional<DeferredMessage> message = deferredMessage(record);
            // A record the reader declines still adds an entry, so there are as many texts as
            // deferred records, and a raw record can be told from one that was not stored.
            texts.push_back(message ? message->text : "(raw)");
        }
    }
    return texts;
}

// One line of the spec table. expected is worked out when the table is built, while emit waits, so
// that each case can be written and drained by itself. emit captures by reference and must run
// while the test's locals exist.
struct SpecCase {
    const char* format;
    std::function<void()> emit;
    std::string expected;
};

// The same literal and arguments go to the record and to {fmt}.
#define SPEC_CASE(...) \
    SpecCase{XDIAG_FIRST_(__VA_ARGS__, 0), [&] { XDIAG_MESSAGE(g_channel, __VA_ARGS__); }, fmt::format(__VA_ARGS__)}

TEST(DeferredFormat, EverySpecFormatsAsFmtDoes)
{
    ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
    const void* address = reinterpret_cast<const void*>(uintptr_t(0x7ffd1234));
    // Some results to check a change against: "[{:*>8}]" with 42 gives "[******42]"; "{:08}" with
    // -42 gives "-0000042", the sign first and counted in the width; "{:x}" with int8_t(-1) gives
    // "-1" and not "ff", as {fmt} writes a sign and the magnitude. For "no fields", the 0 that the
    // macro appends puts something behind the format in XDIAG_FIRST_.
    const SpecCase cases[] = {
        SPEC_CASE("[{:6}]", 42),
        SPEC_CASE("[{:<6}]", 42),
        SPEC_CASE("[{:^7}]", -42),
        SPEC_CASE("[{:*>8}]", uint16_t(42)),
        SPEC_CASE("[{:_^9}]", "mid"),
        SPEC_CASE("{:+} {:+} {: } {:-}", 5, -5, 5, -5),
        SPEC_CASE("{:x} {:X} {:#x} {:#X}", 255, 255u, 255, uint64_t(0xdeadbeefcafeULL)),
        SPEC_CASE("{:o} {:#o} {:b} {:#b} {:#B}", 8, 8, 5, uint8_t(5), int64_t(-5)),
        SPEC_CASE("{:08} {:#010x} {:+08d}", -42, 255, 42),
        SPEC_CASE("{:x} {:d}", int8_t(-1), int8_t(-128)),
        SPEC_CASE("{} {}", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()),
        SPEC_CASE("{} {} {}", 0.1f, 0.1, 1e300),
        SPEC_CASE("{:.1f} {:.3f} {:08.2f} {:+.0f}", 2.25, -3.14159, 3.14159, 2.5),
        SPEC_CASE("{:e} {:.2e} {:E}", 12345.678, 0.000123, 1e-10),
        SPEC_CASE("{:g} {:G} {:.3g} {:10.4g}|", 1e-7, 1e20, 1234.5, 3.14159265),
        SPEC_CASE("{:#g} {:#.0f} {:a} {:A}", 1.0, 3.0, 1.0, 0.5f),
        SPEC_CASE("{} {} {}", std::nan(""), -std::numeric_limits<double>::infinity(), -0.0),
        SPEC_CASE("{:.3} [{:>10.4s}] [{:<6}]", "truncate", std::string("characters"), std::string_view("ab")),
        SPEC_CASE("{} {:s} {:d} {:#x}", true, false, true, true),
        SPEC_CASE("{} {:c} {:d} {:x} [{:>3}]", 'A', 'B', 'C', 'D', 'E'),
        SPEC_CASE("{} {:p} [{:>12}]", address, address, address),
        SPEC_CASE("{{}} {} }}{{", 1),
        SPEC_CASE("{1}-{0}-{1}", 'a', 2.5),
        SPEC_CASE("{:c}", 65),
        SPEC_CASE("no fields"),
    };
    for (const SpecCase& c : cases) {
        c.emit();
        const std::vector<std::string> texts = drained_texts();
        ASSERT_EQ(texts.size(), 1u) << c.format;
        EXPECT_EQ(texts[0], c.expected) << c.format;
    }
}

TEST(DeferredFormat, NullPointerAndEnumsAsTheirIntegers)
{
    enum class Mode : uint8_t { idle = 3 };
    ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
    XDIAG_MESSAGE(g_channel, "{} {} {:#x}", nullptr, Mode::idle, Mode::idle);
    // A scoped enum is recorded as its integer, so 3 and 0x3 are written out in the expected text
    // and {fmt} is asked just for the null pointer's form.
    EXPECT_EQ(drained_texts(), std::vector<std::string>{fmt::format("{} 3 0x3", static_cast<const void*>(nullptr))});
}

// Records the header would never write, put in through the record call: shown raw, never formatted wrongly.
TEST(DeferredFormat, RecordsWhoseFormatOrArgumentsDoNotFitStayRaw)
{
    ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
    struct Case {
        const char* name;
        std::string site; // the fixed part
        std::vector<uint8_t> list;
    };
    const std::vector<uint8_t> oneInt = xdiag_test::word_bytes({XDIAG_FIELD_SIGNED << 16 | 4, 7, XDIAG_FIELD_TERMINATOR});
    const std::vector<uint8_t> noArguments = xdiag_test::word_bytes({XDIAG_FIELD_TERMINATOR});
    // The lists are well framed, so the record call stores them and the refusal is the reader's.
    // Lengths are given because a std::string made from the bare literal would end at its first
    // NUL: "{:q}", NUL, "f.cpp:1", NUL is 4 + 1 + 7 + 1 = 13 bytes. The unmatched brace comes with
    // a list of no arguments, so that the brace alone is wrong.
    const Case cases[] = {
        {"unknown type letter", std::string("{:q}\0f.cpp:1\0", 13), oneInt},
        {"precision on an integer", std::string("{:.2}\0f.cpp:1\0", 14), oneInt},
        {"field without an argument", std::string("{} {}\0f.cpp:1\0", 14), oneInt},
        {"argument without a field", std::string("none\0f.cpp:1\0", 13), oneInt},
        {"unmatched brace", std::string("{\0f.cpp:1\0", 10), noArguments},
        {"huge width", std::string("{:99999999}\0f.cpp:1\0", 20), oneInt},
        {"no site text", std::string("{}", 2), oneInt},
        {"a third text", std::string("{}\0f.cpp:1\0x\0", 13), oneInt},
        {"integer of 3 bytes", std::string("{}\0f.cpp:1\0", 11),
         xdiag_test::word_bytes({XDIAG_FIELD_SIGNED << 16 | 3, 7, XDIAG_FIELD_TERMINATOR})},
        {"bool of value 2", std::string("{}\0f.cpp:1\0", 11),
         xdiag_test::word_bytes({XDIAG_FIELD_BOOL << 16 | 1, 2, XDIAG_FIELD_TERMINATOR})},
        {"caller's field type", std::string("{}\0f.cpp:1\0", 11),
         xdiag_test::word_bytes({0x0777u << 16 | 4, 7, XDIAG_FIELD_TERMINATOR})},
    };
    for (const Case& c : cases) {
        xdiag_traceDeferred(&g_channel, c.site.data(), uint16_t(c.site.size()), c.list.data(),
                            uint16_t(c.list.size()));
        // Exactly one "(raw)" is asked for: an empty result would mean the record call had refused
        // the record before the reader saw it.
        EXPECT_EQ(drained_texts(), std::vector<std::string>{"(raw)"}) << c.name;
    }
}

// Records numbered in their texts, so a gap shows which were lost.
TEST(DeferredFormat, MessagesOfALogThatLostPartsComeOutFormatted)
{
    ASSERT_GE(xdiag_trace_init(1024, nullptr), 0); // parts of 256 bytes
    xdiag_test::MemoryStream stream;
    uint32_t state = 0;
    ASSERT_GE(xdiag_trace_writeLogHeader(stream.get(), &state), 0);
    XDIAG_MESSAGE(g_channel, "first {}", 0);
    // Appended before the flood below, so this message is in the stream before its part can be
    // overwritten.
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    // Sixty messages are more than four parts of 256 bytes hold, so the oldest are overwritten
    // before the next append; log.lost is checked for it below.
    for (int i = 1; i <= 60; ++i) {
        XDIAG_MESSAGE(g_channel, "message {} of {:.1f}", i, 60.0);
    }
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);

    const std::vector<uint8_t> bytes = stream.bytes();
    const Log log = readLogFile(bytes.data(), bytes.size());
    ASSERT_TRUE(log.clean());
    EXPECT_GT(log.lost, 0u);
    std::vector<std::string> texts;
    for (const Record& record : log.records) {
        if (const std::optional<DeferredMessage> message = deferredMessage(record)) {
            texts.push_back(message->text);
        }
    }
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts.front(), "first 0");
    EXPECT_EQ(texts.back(), "message 60 of 60.0");
    // Every record that is left is formatted: the messages behind the loss run without a hole to the last, and
    // the loss holds the rest of what the library numbered (the anchors of the overwritten parts among it).
    for (size_t k = 1; k < texts.size(); ++k) {
        // With n texts, index 0 is "first 0" and index n - 1 must be message 60. For n = 11, index
        // 1 gives 61 - 11 + 1 = 51 and index 10 gives 60, so a hole behind the loss shifts a
        // number and fails.
        EXPECT_EQ(texts[k], "message " + std::to_string(61 - texts.size() + k) + " of 60.0");
    }
    ASSERT_TRUE(log.firstSequence.has_value());
    // Each number the library gave out is accounted for once: those below firstSequence came
    // before the log, the rest were either read or lost.
    EXPECT_EQ(log.recordCount + log.lost + *log.firstSequence, __xdiag_trace_system.recordCount);
}

TEST(DeferredFormat, MessagesOfARecorderFileComeOutFormattedAfterTheProcessDied)
{
    const std::string path = ::testing::TempDir() + "deferred-" + std::to_string(getpid()) + ".xrc";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A gtest assertion failing in the child would not reach the parent, so failure is told by
        // the exit status, which the parent checks below.
        if (xdiag_trace_openRecorder(path.c_str(), 1u << 16) < 0) {
            _exit(2);
        }
        for (int i = 0; i < 3; ++i) {
            XDIAG_MESSAGE(g_channel, "frame {} exposure {:.2f} on {}", i, 1.5 * i, "cam0");
        }
        // _exit runs no destructors, so the span's open is in the file and its close is not.
        XDIAG_SPAN(g_channel, "dying");
        _exit(0); // no shutdown, no drain: the records are only in the mapped file
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    const Log log = readRecorderFile(bytes.data(), bytes.size());
    std::vector<std::string> texts;
    int spans = 0;
    for (const Record& record : log.records) {
        if (const std::optional<DeferredMessage> message = deferredMessage(record)) {
            texts.push_back(message->text);
        }
        spans += namedSpanOf(record).has_value() ? 1 : 0;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"frame 0 exposure 0.00 on cam0", "frame 1 exposure 1.50 on cam0",
                                               "frame 2 exposure 3.00 on cam0"}));
    EXPECT_EQ(spans, 1) << "the open; the close never ran";
}

// ---- xdiag-dump's modes ---------------------------------------------------------------------------------------

class DeferredDump : public xdiag_test::DumpRunner {
protected:
    void SetUp() override
    {
        DumpRunner::SetUp();
        ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
    }

    // Writes the drained parts and runs xdiag-dump on them with `arguments` (OUT stands for an output file).
    int dump(std::vector<std::string> arguments)
    {
        // Draining takes the records out, so a test that calls dump() twice has to emit again in
        // between.
        std::vector<uint8_t> parts;
        for (const std::vector<uint8_t>& part : xdiag_test::drain_all()) {
            parts.insert(parts.end(), part.begin(), part.end());
        }
        const std::string output = pathOf("dump.out");
        std::vector<std::string> all = {"--raw", file("drained.parts", parts)};
        for (std::string& argument : arguments) {
            all.push_back(argument == "OUT" ? output : argument);
        }
        const int code = run(all);
        const std::vector<uint8_t> written = contents(output);
        file_.assign(written.begin(), written.end());
        return code;
    }

    // What dump() read from its output file; it has meaning after a call with OUT among the
    // arguments, while the tool's printed text is in out_.
    std::string file_;
};

void emit_sample()
{
    XDIAG_MESSAGE(g_channel, "frame {} took {:.1f} ms on {}", 17, 2.25, "cam0");
    // The unknown letter q makes this the record that stays raw. Its first four bytes, 7b 3a 71 7d
    // for "{:q}", read as a little-endian word are the 0x7d713a7b that the text test looks for.
    const char site[] = "{:q}\0f.cpp:1";
    const std::vector<uint8_t> list = xdiag_test::word_bytes({XDIAG_FIELD_SIGNED << 16 | 4, 7, XDIAG_FIELD_TERMINATOR});
    xdiag_traceDeferred(&g_channel, site, sizeof site, list.data(), uint16_t(list.size()));
}

TEST_F(DeferredDump, TextAndGrepShowTheFormattedText)
{
    emit_sample();
    ASSERT_EQ(dump({}), 0) << err_;
    // 2.25 lies exactly between 2.2 and 2.3 and is exact in binary, so rounding to one digit takes
    // the even 2.2.
    EXPECT_NE(out_.find("message   \"frame 17 took 2.2 ms on cam0\""), std::string::npos) << out_;
    // The record the reader cannot format: its words and fields, as any raw record.
    EXPECT_NE(out_.find("0x7d713a7b"), std::string::npos) << out_;
    emit_sample();
    ASSERT_EQ(dump({"--grep", "took 2.2"}), 0);
    EXPECT_NE(out_.find("frame 17"), std::string::npos);
    EXPECT_EQ(out_.find("0x7d713a7b"), std::string::npos);
    emit_sample();
    ASSERT_EQ(dump({"--kind", "message", "--grep", "2.25"}), 0);
    EXPECT_EQ(out_.find("frame 17"), std::string::npos) << "grep reads the text as formatted";
}

TEST_F(DeferredDump, JsonCarriesTheTypedArguments)
{
    emit_sample();
    ASSERT_EQ(dump({"--json"}), 0) << err_;
    std::istringstream lines(out_);
    std::string line;
    std::vector<nlohmann::json> messages;
    while (std::getline(lines, line)) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (record.value("type", 0) == int(XDIAG_RECORD_DEFERRED)) {
            messages.push_back(record);
        }
    }
    ASSERT_EQ(messages.size(), 2u) << out_;
    const nlohmann::json& formatted = messages[0];
    EXPECT_EQ(formatted["kind"], "message");
    EXPECT_EQ(formatted["text"], "frame 17 took 2.2 ms on cam0");
    EXPECT_EQ(formatted["format"], "frame {} took {:.1f} ms on {}");
    // rfind with position 0 tests for a prefix; the line number behind the colon is left open, so
    // moving emit_sample() does not break the test.
    EXPECT_EQ(formatted["site"].get<std::string>().rfind("test_deferred_messages.cpp:", 0), 0u);
    // The arguments keep the recorded values: 2.25 here, though the text rounds it to 2.2.
    EXPECT_EQ(formatted["arguments"], nlohmann::json::parse(R"([{"type":"int","value":17},
        {"type":"double","value":2.25},{"type":"text","value":"cam0"}])"));
    EXPECT_FALSE(messages[1].contains("text")) << "the raw record keeps its words";
    EXPECT_TRUE(messages[1].contains("words"));
}

TEST_F(DeferredDump, ChromeNamesTheInstantByItsTextAndSpansBecomeSlices)
{
    {
        // The inner block closes the span before dump() drains, so open and close are both in the
        // file the tool reads.
        XDIAG_SPAN(g_channel, "acquire");
        emit_sample();
    }
    ASSERT_EQ(dump({"--chrome", "OUT"}), 0) << err_;
    const nlohmann::json trace = nlohmann::json::parse(file_);
    std::vector<std::string> phases;
    for (const nlohmann::json& event : trace["traceEvents"]) {
        if (event["name"] == "acquire") {
            phases.push_back(event["ph"]);
        }
        if (event["name"] == "frame 17 took 2.2 ms on cam0") {
            EXPECT_EQ(event["ph"], "i");
            EXPECT_EQ(event["args"]["arguments"][0]["value"], 17);
        }
    }
    // One complete event, as every span of the Chrome export.
    EXPECT_EQ(phases, (std::vector<std::string>{"X"}));
}

TEST_F(DeferredDump, StatsGivePercentilesOfNamedSpansWithoutSpanOption)
{
    for (int i = 0; i < 3; ++i) {
        XDIAG_SPAN(g_channel, "acquire");
    }
    // A fourth close without an open: it must count as unmatched and leave the span count at 3.
    xdiag_traceSpanClose(&g_channel, "acquire", 0);
    ASSERT_EQ(dump({"--stats", "--json"}), 0) << err_;
    const nlohmann::json stats = nlohmann::json::parse(out_);
    ASSERT_EQ(stats["spans"].size(), 1u) << out_;
    EXPECT_EQ(stats["spans"][0]["name"], "acquire");
    EXPECT_EQ(stats["spans"][0]["count"], 3);
    EXPECT_EQ(stats["spans"][0]["unmatchedCloses"], 1);
    EXPECT_FALSE(stats["spans"][0].contains("open")) << "a named span has no codes";
}

TEST_F(DeferredDump, PerfettoNamesTheInstantByItsTextWithTypedArgumentsAndSpansBecomeSlices)
{
    {
        XDIAG_SPAN(g_channel, "acquire");
        emit_sample();
    }
    ASSERT_EQ(dump({"--perfetto", "OUT"}), 0) << err_;
    const xdiag_test::PerfettoTrace trace = xdiag_test::readPerfettoTrace(file_);
    EXPECT_TRUE(trace.errors.empty());
    std::vector<std::pair<int, std::string>> events;
    for (const xdiag_test::PerfettoEvent& event : trace.events) {
        // Channel 0 holds the library's own records, such as the anchor that opens the part.
        if (event.type != 4 && event.name.rfind("#0 ", 0) != 0) {
            // The types are Perfetto's track event types: 1 begins a slice, 2 ends it, 3 is an
            // instant and 4 a counter. What is kept runs in the order of recording: the span's
            // begin, the formatted message, the raw record and the span's end, which is why index
            // 3 is checked for type 2.
            events.emplace_back(event.type, event.name);
        }
        if (event.name == "frame 17 took 2.2 ms on cam0") {
            EXPECT_EQ(event.args.at("arg0"), "17");
            EXPECT_EQ(event.args.at("arg1"), "2.25");
            EXPECT_EQ(event.args.at("arg2"), "cam0");
        }
    }
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], std::make_pair(1, std::string("acquire")));
    EXPECT_EQ(events[1], std::make_pair(3, std::string("frame 17 took 2.2 ms on cam0")));
    EXPECT_EQ(events[3].first, 2);
}

TEST_F(DeferredDump, TypedVariablesShowTheirValues)
{
    xdiag::variable(g_channel, "gain", 0.25f);
    xdiag::variable(g_channel, "count", uint8_t(200));
    xdiag::variable(g_channel, "offset", int64_t(-3));
    xdiag::variable(g_channel, "state", "idle");
    ASSERT_EQ(dump({}), 0) << err_;
    // The newline in each pattern pins the end of the value, so 0.25 followed by more digits would
    // not match; 200 shows that a uint8_t is read as a number without a sign.
    for (const char* shown : {"\"gain\"=0.25\n", "\"count\"=200\n", "\"offset\"=-3\n", "\"state\"=\"idle\"\n"}) {
        EXPECT_NE(out_.find(shown), std::string::npos) << shown << out_;
    }
    // The text run has drained the first gain, so the Chrome run needs one of its own.
    xdiag::variable(g_channel, "gain", 0.25f);
    ASSERT_EQ(dump({"--chrome", "OUT"}), 0) << err_;
    bool counted = false;
    const nlohmann::json trace = nlohmann::json::parse(file_);
    for (const nlohmann::json& event : trace["traceEvents"]) {
        // 0.25 is exact in float and in double, so the comparison with == holds after widening.
        counted = counted || (event["name"] == "gain" && event["ph"] == "C" && event["args"]["value"] == 0.25);
    }
    EXPECT_TRUE(counted) << file_;
}

} // namespace
