// The demo as a user meets it: run it briefly, decode its log with xdiag-dump --json, and check that the log holds
// every record the library wrote, with the demo's threads, channels and record kinds named and in time order.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Drives the demo and dump programs through the shell and judges them by exit code, standard
// output and the files they leave. Every command goes through run_command, and the dump's --json
// output is parsed one line at a time, one JSON object per record. The fixture's SetUp runs the
// demo and decodes its log anew for each of its tests, whose bodies then read the parsed records
// or the files in the directory. The tests outside the fixture need other options, so they run the
// demo themselves and remove any directory they made. Directory names carry the process id, which
// keeps test processes running side by side apart.
struct Outcome {
    // Stays -1 when the command could not be started or did not exit normally; a real exit status
    // is 0 to 255, so no expected code matches it by accident.
    int exitCode = -1;
    std::string out;
};

// Runs a shell command; stdout is captured, stderr goes to the test's output.
Outcome run_command(const std::string& command)
{
    Outcome result;
    // popen hands the text to a shell, which is why callers may add "2>&1" or "; echo $?" to a
    // command.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return result;
    }
    char buffer[4096];
    size_t got;
    // Read to the end before pclose: a program with more output than the pipe holds would
    // otherwise block or be cut off while writing. The length is passed to append because fread
    // adds no terminator.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.out.append(buffer, got);
    }
    const int status = pclose(pipe);
    // pclose returns a wait status, not an exit code: exit code 2 has to be unpacked with
    // WEXITSTATUS, which is valid only after WIFEXITED.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Keeps spaces and wildcards in a path from being interpreted by the shell. The text must hold no
// single quote itself, as that would end the quoting.
std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// Binary mode leaves the \r\n line ends as they are in the file, and the callers compare them. A
// file that cannot be opened yields an empty string, so the caller's first comparison fails.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DemoEndToEnd : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test's body but still call TearDown, so the
    // directory is removed either way.
    void SetUp() override
    {
        directory_ = ::testing::TempDir() + "xdiag-demo-e2e-" + std::to_string(getpid());
        const Outcome demo = run_command(shell_quoted(XDIAG_DEMO_PROGRAM) + " --out " + shell_quoted(directory_) + " --seconds 0.5");
        ASSERT_EQ(demo.exitCode, 0) << demo.out;
        demoOutput_ = demo.out;
        const size_t at = demo.out.find(" records written");
        ASSERT_NE(at, std::string::npos) << demo.out;
        // Cuts out the number before " records written". In "log: 1234 records written" the match
        // is at 9, the space before the number at 4, so the digits start at 5 and 9 - 5 = 4
        // characters are taken.
        const size_t from = demo.out.rfind(' ', at - 1) + 1;
        recordsWritten_ = std::stoull(demo.out.substr(from, at - from));

        const Outcome dump = run_command(shell_quoted(XDIAG_DUMP_PROGRAM) + " --json " + shell_quoted(directory_ + "/demo.trc"));
        ASSERT_EQ(dump.exitCode, 0) << "the demo's log decodes without a diagnostic";
        std::istringstream lines(dump.out);
        std::string line;
        while (std::getline(lines, line)) {
            records_.push_back(nlohmann::json::parse(line));
            // The tests index each record by key, which the JSON library allows only on an object.
            ASSERT_TRUE(records_.back().is_object()) << line;
        }
    }
    void TearDown() override { (void)run_command("rm -rf " + shell_quoted(directory_)); }

    std::string directory_;
    std::string demoOutput_;
    // The demo's own count from its output, taken independently of the log it is checked against.
    uint64_t recordsWritten_ = 0;
    std::vector<nlohmann::json> records_;
};

// Records are numbered from 1, and a time-sync record gives the number of the record that follows
// it without being counted itself. A first number of 7 means that 1 to 6 are not in the log: one
// anchor and five name records. With 1000 written and nothing lost later, 994 must be decoded: 994
// + 0 + 6 = 1000.
TEST_F(DemoEndToEnd, LogAccountsForEveryRecordWritten)
{
    uint64_t records = 0;
    uint64_t lost = 0;
    int64_t firstSequence = -1;
    for (const nlohmann::json& record : records_) {
        if (record["kind"] == "time-sync") {
            // Only the first time-sync record tells where the log starts; -1 marks that none was
            // seen yet, and fails the check for 7 if it remains.
            if (firstSequence < 0) {
                firstSequence = record["sequence"].get<int64_t>();
            }
            lost += record["lost"].get<uint64_t>();
        } else {
            ++records;
        }
    }
    ASSERT_GT(records, 100u);
    EXPECT_EQ(firstSequence, 7) << "the log starts behind the anchor and the name records of the demo's five "
                                   "channels, which the init file's buffer line dropped with the buffer they were in";
    EXPECT_EQ(records + lost + uint64_t(firstSequence - 1), recordsWritten_) << demoOutput_;
    EXPECT_EQ(lost, 0u) << "the service thread keeps up with the workers";
}

TEST_F(DemoEndToEnd, ThreadsChannelsAndKindsAreNamedAndTimesRunForward)
{
    std::set<std::string> threads;
    std::set<std::string> channels;
    // Compared as a whole set at the end, so a record type added to the demo fails the test just
    // as a missing one does.
    std::set<int> types;
    std::vector<std::string> messages;
    bool sawRequest = false;
    uint64_t lastTicks = 0;
    for (const nlohmann::json& record : records_) {
        types.insert(record["type"].get<int>());
        const uint64_t ticks = record["ticks"].get<uint64_t>();
        // Equal ticks are accepted, as two records may fall on the same clock reading.
        EXPECT_GE(ticks, lastTicks) << record.dump();
        lastTicks = ticks;
        // Placed behind the type and tick checks so that time-sync records take part in those, but
        // not in the thread and channel names.
        if (record["kind"] == "time-sync") {
            continue;
        }
        threads.insert(record["threadName"].get<std::string>());
        channels.insert(record["channelName"].get<std::string>());
        if (record["kind"] == "message") {
            messages.push_back(record["text"].get<std::string>());
        }
        // Searches the whole record as text, so the check does not depend on which field holds the
        // request.
        if (record["kind"] == "netdata" && record.dump().find("GET /results/") != std::string::npos) {
            sawRequest = true;
        }
    }
    for (const char* thread : {"main", "camera", "inspection", "network"}) {
        EXPECT_TRUE(threads.count(thread)) << thread;
    }
    for (const char* channel : {"os/message", "demo/camera", "demo/inspection", "demo/network", "demo/timeline"}) {
        EXPECT_TRUE(channels.count(channel)) << channel;
    }
    EXPECT_FALSE(channels.count("demo/verbose")) << "switched off by the init file";
    // time-sync, anchor, name, deferred message, span open and close, operation, message, variable, both network-data
    // types, timeline and the demo's allocation type
    EXPECT_EQ(types, (std::set<int>{0xa0, 0xa1, 0xa2, 0xa3, 0xa5, 0xa6, 0xac, 0xb0, 0xb3, 0xb8, 0xb9, 0xbb, 0xc0}));
    // Must be an ASSERT: front() on an empty vector is undefined.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "xdiag-demo: trace init file applied");
    // The camera's messages come from the C++ interface and are formatted by the reader.
    const std::regex acquired(R"(frame [0-9]+ acquired, exposure [0-9]+ us \([0-9]+\.[0-9]{2} ms\))");
    // regex_match needs the whole text to fit: "frame 12 acquired, exposure 8000 us (8.00 ms)"
    // passes, while "(8.0 ms)" would not, as the pattern wants two decimals.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& text) { return std::regex_match(text, acquired); }));
    EXPECT_TRUE(sawRequest);
}

TEST_F(DemoEndToEnd, LogDocumentDescribesTheRun)
{
    const Outcome info = run_command(shell_quoted(XDIAG_DUMP_PROGRAM) + " --info " + shell_quoted(directory_ + "/demo.trc"));
    ASSERT_EQ(info.exitCode, 0);
    const nlohmann::json document = nlohmann::json::parse(info.out);
    EXPECT_EQ(document["hostName"], "xdiag-demo");
    // The size is in bytes here and in KiB in the settings file, where the same buffer appears as
    // "#B 1024".
    EXPECT_EQ(document["bufferSize"], 1024 * 1024) << "the init file's size line";
    EXPECT_GT(document["clockRate"].get<int64_t>(), 0);
    EXPECT_TRUE(document["channelIDs"].contains("demo_camera"));
    // An ASSERT because the next check reads element 0.
    ASSERT_EQ(document["subsystems"].size(), 1u) << "registered after the init file rebuilt the buffer";
    EXPECT_EQ(document["subsystems"][0]["name"], "inspection");
    std::set<std::string> tasks;
    for (const nlohmann::json& task : document["tasks"]) {
        tasks.insert(task["name"].get<std::string>());
    }
    EXPECT_EQ(tasks, (std::set<std::string>{"main", "camera", "inspection", "network", "log-service"}));
}

TEST_F(DemoEndToEnd, SavedSettingsSwitchOnTheDemoChannels)
{
    const std::string saved = read_file(directory_ + "/demo-saved.init");
    // rfind with position 0 tests for a prefix: the size line has to come first in the file.
    EXPECT_EQ(saved.rfind("#B 1024\r\n", 0), 0u) << saved;
    // The line end is part of each search text, so a longer channel name that starts the same way
    // does not count as a match.
    for (const char* line : {"#E demo/camera\r\n", "#E demo/inspection\r\n", "#E demo/network\r\n",
                             "#E demo/timeline\r\n", "#E acq/cycle\r\n"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(saved.find("demo/verbose"), std::string::npos);
}

TEST(DemoOptions, HelpUsageErrorsAndFailuresHaveTheirExitCodes)
{
    const std::string demo = shell_quoted(XDIAG_DEMO_PROGRAM);
    const Outcome help = run_command(demo + " --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--seconds"), std::string::npos) << "help goes to stdout";
    // Bad arguments exit with 2, a run that fails later with 1. "--crash-after" is refused here
    // because it comes without the "--recorder" that DemoCrash gives it.
    for (const char* arguments : {" --seconds 0", " --seconds abc", " --bogus", " --init /nonexistent/file",
                                  " --crash-after 1"}) {
        const Outcome usage = run_command(demo + arguments + " 2>&1");
        EXPECT_EQ(usage.exitCode, 2) << arguments;
        EXPECT_NE(usage.out.find("xdiag-demo: "), std::string::npos) << usage.out;
    }
    // A directory cannot be created in /proc even by root, so the failure does not depend on the
    // user's rights.
    const Outcome failed = run_command(demo + " --out /proc/xdiag-demo-cannot-be-here --seconds 0.05 2>&1");
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.out.find("cannot create"), std::string::npos) << failed.out;
}

// The demo killed mid-run with its buffer in a recorder file: the recovery names the threads and reaches at least
// the last record the log service appended.
TEST(DemoCrash, TheRecorderFileHoldsTheLastRecords)
{
    const std::string directory = ::testing::TempDir() + "xdiag-demo-crash-" + std::to_string(getpid());
    const std::string recorder = directory + "/demo.xrc";
    const Outcome demo = run_command(shell_quoted(XDIAG_DEMO_PROGRAM) + " --out " + shell_quoted(directory) +
                                     " --recorder " + shell_quoted(recorder) + " --crash-after 0.3; echo $?");
    // The shell reports a process killed by signal 9 as 128 + 9 = 137. The code is read from the
    // output of echo, since the command's own exit code is that of echo.
    EXPECT_NE(demo.out.find("137"), std::string::npos) << "killed by SIGKILL: " << demo.out;
    // Returns the number the next record would have: the last time-sync record's number plus the
    // records behind it. A time-sync record of 7 followed by 3 records gives 10, the last record
    // being 9. Output without any record gives -1.
    auto last_sequence = [](const std::string& arguments, int& exitCode, std::set<std::string>& threads) {
        const Outcome dump = run_command(shell_quoted(XDIAG_DUMP_PROGRAM) + " --json " + arguments);
        exitCode = dump.exitCode;
        std::istringstream lines(dump.out);
        std::string line;
        int64_t sequence = -1;
        uint64_t sinceSync = 0;
        while (std::getline(lines, line)) {
            const nlohmann::json record = nlohmann::json::parse(line);
            if (record["kind"] == "time-sync") {
                sequence = record["sequence"].get<int64_t>();
                sinceSync = 0;
            } else {
                ++sinceSync;
                threads.insert(record["threadName"].get<std::string>());
            }
        }
        return sequence + int64_t(sinceSync);
    };
    int logExit = -1;
    int recoverExit = -1;
    std::set<std::string> logThreads;
    std::set<std::string> threads;
    const int64_t logged = last_sequence(shell_quoted(directory + "/demo.trc"), logExit, logThreads);
    const int64_t recovered = last_sequence("--recover " + shell_quoted(recorder), recoverExit, threads);
    EXPECT_TRUE(recoverExit == 0 || recoverExit == 1) << "1 only when a record was cut off: " << recoverExit;
    // The kill can land right behind an append, before any worker recorded again (a slow sanitizer build), so the
    // file holds at least what the log holds, and usually more.
    EXPECT_GE(recovered, logged) << "the log ends at its last append, the file at the kill";
    // Two empty outputs would both give -1 and pass the comparison above; this rules that out.
    EXPECT_GT(recovered, 0);
    for (const char* name : {"camera", "inspection", "network"}) {
        EXPECT_EQ(threads.count(name), 1u) << name;
    }
    // Log and recorder as one log: every record once, in number order, up to where the recorder ends.
    const Outcome joined = run_command(shell_quoted(XDIAG_DUMP_PROGRAM) + " --json " +
                                       shell_quoted(directory + "/demo.trc") + " --recover " + shell_quoted(recorder));
    EXPECT_TRUE(joined.exitCode == 0 || joined.exitCode == 1) << joined.exitCode;
    std::istringstream lines(joined.out);
    // The number expected for the next record, -1 until the first time-sync record sets it. If it
    // stands at 10, a time-sync record of 8 means that 8 and 9 came twice, while 12 is a gap that
    // has to show up in the lost count.
    int64_t next = -1;
    uint64_t lost = 0;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (record["kind"] == "time-sync") {
            const int64_t sequence = record["sequence"].get<int64_t>();
            EXPECT_TRUE(next < 0 || sequence >= next) << "a record twice before #" << sequence;
            lost += record["lost"].get<uint64_t>();
            next = sequence;
        } else {
            ++next;
        }
    }
    EXPECT_EQ(next, recovered);
    EXPECT_EQ(lost, 0u) << "the demo's buffer loses nothing, and the two files leave no gap";
    (void)run_command("rm -rf " + shell_quoted(directory));
}

// The demo with a buffer of 16 KiB loses records between the log service's drains. Spans are never paired across
// a loss, and every query reports the losses: checked against the unfiltered JSON output.
TEST(DemoLossy, AnswersAgreeWithTheUnfilteredOutput)
{
    const std::string directory = ::testing::TempDir() + "xdiag-demo-lossy-" + std::to_string(getpid());
    (void)run_command("mkdir -p " + shell_quoted(directory));
    const std::string init = directory + "/lossy.init";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the demo reads it.
    std::ofstream(init) << "#B 16\r\n#E demo/*\r\n#D demo/verbose\r\n";
    const Outcome demo = run_command(shell_quoted(XDIAG_DEMO_PROGRAM) + " --out " + shell_quoted(directory) +
                                     " --init " + shell_quoted(init) + " --seconds 1");
    ASSERT_EQ(demo.exitCode, 0) << demo.out;
    const std::string log = shell_quoted(directory + "/demo.trc");
    const Outcome all = run_command(shell_quoted(XDIAG_DUMP_PROGRAM) + " --json " + log);
    ASSERT_EQ(all.exitCode, 0);
    // Acquisitions from the unfiltered output: an open and the next close of the same thread and identity, with no
    // loss between them.
    std::map<std::string, double> open;
    std::vector<double> durations;
    uint64_t lost = 0;
    std::istringstream lines(all.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (record["kind"] == "time-sync" && record["lost"] != 0) {
            lost += record["lost"].get<uint64_t>();
            // A loss may have swallowed a close, so every open span is forgotten: an open at 1.0
            // s, a loss and a close at 1.2 s give no duration.
            open.clear();
        } else if ((record["kind"] == "span-open" || record["kind"] == "span-close") && record["name"] == "acquire") {
            const std::string key = std::to_string(record["thread"].get<uint64_t>()) + record["identity"].dump();
            if (record["kind"] == "span-open") {
                open[key] = record["time"];
            } else if (open.count(key) != 0) {
                // A close whose open is not in the map is passed over, and the erase keeps one
                // open from being paired twice.
                durations.push_back(record["time"].get<double>() - open[key]);
                open.erase(key);
            }
        }
    }
    // Without a loss the rest would pass without having tested the pairing across gaps.
    ASSERT_GT(lost, 0u) << "a buffer of 16 KiB loses records";
    const Outcome stats = run_command(shell_quoted(XDIAG_DUMP_PROGRAM) + " --stats --json " + log);
    const nlohmann::json summary = nlohmann::json::parse(stats.out);
    nlohmann::json spans;
    for (const nlohmann::json& row : summary["spans"]) {
        if (row["name"] == "acquire") {
            spans = row;
        }
    }
    // Still null if the summary has no row for "acquire".
    ASSERT_TRUE(spans.is_object()) << stats.out;
    EXPECT_EQ(spans["count"], durations.size());
    ASSERT_FALSE(durations.empty());
    // Compared within a microsecond, because the durations here are differences of floating-point
    // times. The emptiness check above is needed before max_element's result is dereferenced.
    EXPECT_NEAR(spans["maxSeconds"].get<double>(), *std::max_element(durations.begin(), durations.end()), 1e-6);
    for (const char* query : {"--thread camera", "--channel 'demo/*'", "--kind message", "--grep frame"}) {
        const Outcome filtered =
            run_command(shell_quoted(XDIAG_DUMP_PROGRAM) + " --stats --json " + query + " " + log);
        EXPECT_EQ(nlohmann::json::parse(filtered.out)["lost"]["records"], lost) << query;
    }
    (void)run_command("rm -rf " + shell_quoted(directory));
}

} // namespace
