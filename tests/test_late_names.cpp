// Names given after the log's header: the library's name records, and the reader naming threads and channels
// from each such record on, in every output and query.
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dump_runner.h"
#include "host_objects.h"
#include "log_builder.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

using namespace xdiag_test::sample_times;

// Logs are built here in two ways, part by part with PartBuilder or by the library into a memory
// stream, then written to a file and read back through the dump. The tests compare the thread and
// channel names shown on the messages, so a name record is judged by its effect on the messages
// around it.
class LateNames : public xdiag_test::DumpRunner {
protected:
    // The messages of a run's --json output as text -> "thread channel".
    std::vector<std::pair<std::string, std::string>> messages(std::vector<std::string> arguments)
    {
        // The fixed flags go in front, so the caller's own filters and the log path follow them.
        arguments.insert(arguments.begin(), {"--json", "--kind", "message"});
        std::vector<std::pair<std::string, std::string>> shown;
        std::istringstream lines(output(arguments));
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json record = nlohmann::json::parse(line);
            // A thread or channel name that is not a JSON string makes get throw, which fails the
            // test.
            shown.emplace_back(record["text"], record["threadName"].get<std::string>() + " " +
                                                   record["channelName"].get<std::string>());
        }
        return shown;
    }
};

// Thread 202 and channel 7 are named only by records; the document knows thread 101 and channel 1.
std::vector<uint8_t> renamingLog()
{
    // Times rise from 1000 to 1500 with name records between the messages, so the name on a
    // message tells which records the reader had applied by then.
    PartBuilder parts;
    parts.timeSync(kUpper + 1000, 1);
    parts.record(XDIAG_RECORD_MESSAGE, 1000, 202, 7, bytes_of("unnamed"));
    parts.name(1100, XDIAG_NAME_TASK_SET, 202, "late-worker");
    parts.name(1100, XDIAG_NAME_CHANNEL, 7, "vision/blob");
    parts.record(XDIAG_RECORD_MESSAGE, 1200, 202, 7, bytes_of("named"));
    parts.name(1300, XDIAG_NAME_TASK_SET, 101, "main-2");
    // Clearing carries an empty name, and the thread id alone says whose name goes. The message at
    // 1400 then shows 202 by its number again.
    parts.name(1300, XDIAG_NAME_TASK_CLEARED, 202, "");
    parts.record(XDIAG_RECORD_MESSAGE, 1400, 202, 1, bytes_of("cleared"));
    parts.record(XDIAG_RECORD_MESSAGE, 1500, 101, 1, bytes_of("renamed"));
    return trc1_file(joined(system_info_block(xdiag_test::sample_document("cell-7")), parts.bytes()));
}

TEST_F(LateNames, ThreadsAndChannelsAreNamedFromTheRecordOn)
{
    // The message at 1000 stays "202 #7" even though names for both follow at 1100: a name does
    // not reach back to earlier messages.
    const std::string log = file("renaming.trc", renamingLog());
    using Shown = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(messages({log}), (Shown{{"unnamed", "202 #7"},
                                      {"named", "late-worker vision/blob"},
                                      {"cleared", "202 acq/cycle"},
                                      {"renamed", "main-2 acq/cycle"}}));
    // The query sees the names each record had when it was written.
    EXPECT_EQ(messages({"--thread", "late-worker", log}), (Shown{{"named", "late-worker vision/blob"}}));
    // The first message on channel 7 is not selected, since the channel had no name yet when it
    // was written.
    EXPECT_EQ(messages({"--channel", "vision/*", log}), (Shown{{"named", "late-worker vision/blob"}}));
    // Thread 101 writes its one message at 1500, after the record at 1300 made it main-2. The
    // empty result also shows that the pattern has to match the whole name, as a prefix match
    // would find main-2.
    EXPECT_EQ(messages({"--thread", "main", log}), Shown{});
    const std::string text = output({log});
    // The column padding is part of these strings, so a change of the text layout's widths has to
    // be made here too.
    for (const char* line : {"name      task 202 \"late-worker\"", "name      channel 7 \"vision/blob\"",
                             "name      task 202 cleared", "late-worker vision/blob         message   \"named\"",
                             "main-2      acq/cycle           message   \"renamed\""}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(LateNames, ANameRecordThatBreaksTheLayoutNamesNothing)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> fixed;
    };
    // A well-formed payload is the kind, the id and a name ending in NUL, and a clearing record's
    // name is empty. Each case breaks one of these rules.
    const std::vector<Case> cases = {
        {"no NUL", joined(words_of({XDIAG_NAME_TASK_SET, 202}), bytes_of("late", false))},
        {"unknown kind", joined(words_of({9, 202}), bytes_of("late"))},
        {"too short", words_of({XDIAG_NAME_TASK_SET, 202})},
        {"cleared with a name", joined(words_of({XDIAG_NAME_TASK_CLEARED, 101}), bytes_of("main"))},
    };
    for (const Case& c : cases) {
        PartBuilder parts;
        parts.timeSync(kUpper + 1000, 1);
        // The payload goes in through the general record call, as bytes put together by hand, so
        // that it can be malformed.
        parts.record(XDIAG_RECORD_NAME, 1000, 0, 0, c.fixed);
        parts.record(XDIAG_RECORD_MESSAGE, 1200, 202, 1, bytes_of("after"));
        const std::string log = file(
            "bad.trc", trc1_file(joined(system_info_block(xdiag_test::sample_document("cell-7")), parts.bytes())));
        // The exit code is 1, yet the message after the bad record is still printed: the reader
        // reports the record and goes on.
        EXPECT_EQ(run({"--json", "--kind", "message", log}), 1) << c.what;
        // The reported size is that of the payload alone, without the record's header.
        EXPECT_NE(err_.find("name record (type 0x00a2) of " + std::to_string(c.fixed.size()) + " bytes"),
                  std::string::npos)
            << c.what << ": " << err_;
        EXPECT_NE(out_.find("\"threadName\":\"202\""), std::string::npos) << c.what << ": " << out_;
    }
}

// The library writes the records: after the header, whatever the channel switches, on an excluded thread too.
TEST_F(LateNames, TheLibraryWritesANameRecordForEveryLateName)
{
    ASSERT_GE(xdiag_trace_init(1u << 16, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    xdiag_test::MemoryStream stream;
    uint32_t state = 0;
    // The header is written before the channels and the thread get their names, so those names can
    // reach the reader only through records. The same state variable goes on to appendLog below.
    ASSERT_GE(xdiag_trace_writeLogHeader(stream.get(), &state), 0);

    // The library's channel table holds pointers to descriptors, so these are static, and so is
    // longName, whose characters longOne points to.
    static xdiag_trace_channel late{0, 0, 3, 0, 0, "vision/blob", "registered after the header, switched off"};
    static const std::string longName(300, 'c');
    static xdiag_trace_channel longOne{0, 0, 3, 0, 0, longName.c_str(), "a name longer than a record's"};
    xdiag_trace_channel* descriptors[] = {&late, &longOne};
    ASSERT_GE(xdiag_trace_registerChannels(2, descriptors), 0);
    ASSERT_GE(xdiag_traceSetTaskName(0, "late-main"), 0);
    xdiag_traceRecordWithText(&late, XDIAG_RECORD_MESSAGE, "named");
    uint32_t excluded = 0;
    std::thread([&] {
        excluded = xdiag_trace_getCurrentThreadId();
        // The thread excludes itself before it takes a name. Its name record is expected in the
        // log, while its message "refused" is not.
        __xdiag_trace_system.excludedThread1 = excluded;
        EXPECT_GE(xdiag_traceSetTaskName(0, "excluded-one"), 0);
        xdiag_traceRecordWithText(&late, XDIAG_RECORD_MESSAGE, "refused");
        __xdiag_trace_system.excludedThread1 = 0;
    }).join();
    // The join has ended the other thread, so its name record is sure to come before this clearing
    // one.
    ASSERT_GE(xdiag_traceClearTaskName(0), 0);
    xdiag_traceRecordWithText(&late, XDIAG_RECORD_MESSAGE, "cleared");
    // The records have to be appended before the shutdown, which takes the buffer away.
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    xdiag_trace_shutdown();

    const std::string log = file("library.trc", stream.bytes());
    const std::string self = std::to_string(xdiag_trace_getCurrentThreadId());
    using Shown = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(messages({log}), (Shown{{"named", "late-main vision/blob"}, {"cleared", self + " vision/blob"}}));
    std::vector<nlohmann::json> names;
    // The kind filter also takes a record type as a number.
    std::istringstream lines(output({"--json", "--kind", std::to_string(XDIAG_RECORD_NAME), log}));
    for (std::string line; std::getline(lines, line);) {
        names.push_back(nlohmann::json::parse(line));
    }
    // An assertion, because the checks below index names and expected by position.
    ASSERT_EQ(names.size(), 5u);
    // The 300 characters of the long name come back cut to 254.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"channel", "vision/blob"}, {"channel", std::string(254, 'c')}, {"task", "late-main"},
        {"task", "excluded-one"},   {"taskCleared", ""}};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i]["nameKind"], expected[i].first) << i;
        EXPECT_EQ(names[i]["name"], expected[i].second) << i;
        // The record's own channel field stays 0 even when it names a channel; the named id is in
        // nameId.
        EXPECT_EQ(names[i]["channel"], 0) << i;
    }
    EXPECT_EQ(names[0]["nameId"], late.id);
    EXPECT_EQ(names[1]["nameId"], longOne.id);
    EXPECT_EQ(names[3]["nameId"], excluded);
    EXPECT_EQ(names[3]["thread"], excluded) << "written by the excluded thread itself";
}

} // namespace
