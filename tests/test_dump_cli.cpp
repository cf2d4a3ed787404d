// xdiag-dump as a user meets it: exact output for a small log in each mode, damaged files that print what they
// can and fail with the offset, usage errors, and the exit codes of the real program as a shell sees them.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dump_cli.h"
#include "dump_runner.h"
#include "json_printer.h"
#include "chrome_printer.h"
#include "log_builder.h"
#include "log_reader.h"
#include "perfetto_trace.h"
#include "stats_printer.h"
#include "text_printer.h"
#include "xdiag.h"

namespace {

using xdiag_test::bytes_of;
using xdiag_test::joined;
using xdiag_test::PartBuilder;
using xdiag_test::system_info_block;
using xdiag_test::trc1_file;
using xdiag_test::words_of;

// The ids here give the records below their names: threads 101 and 102 print as main and camera,
// channels 1 and 40 as acq/cycle and demo/camera, with the stored underscore shown as a slash.
// Thread 103 and channel 77 have no entry, so outputs fall back to 103 and #77. A clock rate of
// 1000 makes one tick a millisecond. The order of the keys matters too, since the --info test
// compares the start of its output as text.
const char* const kDocument =
    "{\"$type\":\"TraceSystemInfo\",\"hostName\":\"cell-7\",\"hostVersion\":\"4.2\",\"clockRate\":1000,"
    "\"udpPort\":0,\"bufferSize\":4096,\"testServerActive\":false,\"testServerPort\":0,"
    "\"tasks\":[{\"id\":101,\"name\":\"main\"},{\"id\":102,\"name\":\"camera\"}],"
    "\"channelIDs\":{\"acq_cycle\":1,\"demo_camera\":40},\"taskIDs\":{\"main\":101,\"camera\":102}}";

// The upper half of the 64-bit counter. A time-sync record is built with the full counter, the
// other records with its low 32 bits only, so a record stamped 1250 behind timeSync(kUpper + 1000)
// lies at tick 4294968546. The relative times in the outputs start at the first time-sync record,
// which puts that record at 0.25 s.
constexpr uint64_t kUpper = 0x100000000ull;

// Every record kind at known times (1000 ticks per second), with a gap of two records before the second part.
PartBuilder smallParts()
{
    // The second argument of timeSync is the number of the record that follows it. Six records
    // follow number 1, so number 7 would be next; the second time-sync record says 9, which makes
    // records 7 and 8 the two lost ones. Adding or removing a record in the first part changes the
    // loss count in the expected outputs.
    PartBuilder parts;
    parts.timeSync(kUpper + 1000, 1);
    parts.record(XDIAG_RECORD_MESSAGE, 1000, 101, 1, bytes_of("started"));
    // The payload is the operation code followed by the two words of the object. Text output
    // prints them in this order as 0x00000001:0x00c0ffee, while the Perfetto trace joins them into
    // one number with the first word as the low half, 0xc0ffee00000001.
    parts.record(XDIAG_RECORD_OPERATION, 1250, 102, 40, words_of({0x101, 1, 0xc0ffee}), true,
                 {{XDIAG_FIELD_ID, words_of({7})}});
    parts.record(XDIAG_RECORD_VARIABLE, 1500, 102, 40, bytes_of("exposure"), true,
                 {{XDIAG_FIELD_ID, words_of({1200})}});
    // Same time and same kind as the record before, but with a text instead of a number as its
    // value. The exports treat the two differently: the number becomes a counter, the text an
    // instant event.
    parts.record(XDIAG_RECORD_VARIABLE, 1500, 102, 40, bytes_of("mode"), true,
                 {{XDIAG_FIELD_TEXT, bytes_of("auto")}});
    // The pair field holds the second value first: 0x0a000005 comes out as second and 0x1f90 as
    // first. The payload word 3 is the total, which here equals the three captured bytes of GET.
    parts.record(XDIAG_RECORD_IPDATA_FLAGGED, 1750, 102, 40, words_of({3}), true,
                 {{XDIAG_FIELD_TEXT, bytes_of("GET")}, {XDIAG_FIELD_PAIR, words_of({0x0a000005, 0x1f90})}});
    std::vector<uint8_t> name = bytes_of("focus");
    // The name takes a fixed 32 bytes in the record, so it is filled up with zeros. Without this
    // the samples behind it would begin at the wrong offset.
    name.resize(32);
    // The record is stamped 2000, but its samples carry their own times: 1100 with value 5 and
    // 1900 with value -3, shown as 0.1 s and 0.9 s against a record time of 1.0 s. In the exports
    // the samples therefore appear at times before records that were written earlier.
    parts.record(XDIAG_RECORD_TIMELINE, 2000, 101, 40,
                 joined(joined(words_of({0, 0}), name), words_of({1000, 1, 1100, 5, 1900, uint32_t(-3)})));
    parts.timeSync(kUpper + 3000, 9);
    // A type without a layout of its own in the text output, on a thread and a channel that the
    // document does not name. It exercises the fallbacks: the type in hex, the payload as words,
    // the thread as a bare id and the channel as # and its id.
    parts.record(0xc0, 3000, 103, 77, words_of({1, 2, 3}));
    // The tab checks the escaping in text output, and field type 0x1234 stands for one without a
    // name. Its two bytes print as 0102 in text and JSON, and as 513, which is 0x0201 read with
    // the low byte first, in the Perfetto trace. This record is 40 bytes long, a size that the
    // tests with a cut log rely on.
    parts.record(XDIAG_RECORD_MESSAGE, 3500, 101, 1, bytes_of("tab\there"), true, {{0x1234, {1, 2}}});
    return parts;
}

// The document block comes directly before the first record. Several tests compute record offsets
// as XDIAG_LOG_DATA_OFFSET plus the size of that block, so nothing may be put between the two.
std::vector<uint8_t> smallLog()
{
    PartBuilder parts = smallParts();
    return trc1_file(joined(system_info_block(kDocument), parts.bytes()));
}

// Shared by the plain, --raw --sysinfo and --follow tests, so a change of the text format shows up
// in each of them. The total of 10 shown is 8 records plus 2 time-sync records. Tests with a cut
// log take the part before the line at 2.500000 and append totals of their own, so that line has
// to stay the last record.
const char* const kSmallLogText =
    "host:         cell-7\n"
    "version:      4.2\n"
    "clock rate:   1000 ticks/s\n"
    "buffer size:  4096 bytes\n"
    "tasks:        main (101), camera (102)\n"
    "\n"
    "    0.000000  -           -                   time-sync seq=1\n"
    "    0.000000  main        acq/cycle           message   \"started\"\n"
    "    0.250000  camera      demo/camera         operation op=0x00000101 object=0x00000001:0x00c0ffee id=7\n"
    "    0.500000  camera      demo/camera         variable  \"exposure\"=1200\n"
    "    0.500000  camera      demo/camera         variable  \"mode\"=\"auto\"\n"
    "    0.750000  camera      demo/camera         netdata   flag total=3 captured=3 first=0x00001f90 "
    "second=0x0a000005 \"GET\"\n"
    "    1.000000  main        demo/camera         timeline  \"focus\" batch=0 start=0.000000 samples=2 "
    "0.100000:5 0.900000:-3\n"
    "    2.000000  -           -                   time-sync seq=9 lost=2\n"
    "    2.000000  103         #77                 0x00c0    0x00000001 0x00000002 0x00000003\n"
    "    2.500000  main        acq/cycle           message   \"tab\\there\" 0x1234[0102]\n"
    "\n"
    "records:      8 from #1, 2 time-sync read; 10 shown\n"
    "records lost: 2, of unknown thread and channel\n";

int shellExitCode(const std::string& command)
{
    // The parentheses make the redirection apply to the whole command. std::system returns a wait
    // status and not an exit code, hence the unpacking; if the shell did not exit normally the
    // result is -1, which equals none of the documented codes.
    const int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The real program started from the test itself, with the given standard output and standard error, no signal
// blocked and SIGINT, SIGTERM and SIGPIPE at their defaults, or SIGPIPE ignored: what a shell's background job
// inherits is no concern then. Returns the child's pid.
pid_t startProgram(const std::vector<std::string>& arguments, int out, int err, bool ignorePipe = false)
{
    std::vector<char*> argv{const_cast<char*>(XDIAG_DUMP_PROGRAM)};
    for (const std::string& argument : arguments) {
        // posix_spawn takes pointers to non-const characters. The strings belong to the caller's
        // vector, which outlives the call, so the pointers stay valid until the child has its own
        // copy.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // The argument array has to end with a null pointer, as for exec.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplications run in the child in the order they are added. `err` must therefore not be
    // descriptor 1, which the first step has already replaced by then. The child also inherits the
    // other open descriptors of the test, so a caller closes those the child must not hold before
    // it calls this.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    // An ignored signal stays ignored across exec; a caught one goes back to its default.
    const auto previous = std::signal(SIGPIPE, ignorePipe ? SIG_IGN : SIG_DFL);
    // SIGPIPE is put on the list of defaults only when it is not to be ignored. On the list, it
    // would be reset in the child and undo the SIG_IGN set just above.
    if (!ignorePipe) {
        sigaddset(&defaults, SIGPIPE);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and the default set take effect only when their flags are set; otherwise the child
    // would silently inherit what the test itself was started with.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, XDIAG_DUMP_PROGRAM, &actions, &attributes, argv.data(), environ);
    // The disposition of SIGPIPE belongs to the whole test process, so it is put back as soon as
    // the child has been started and before anything can return.
    std::signal(SIGPIPE, previous);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failed, 0) << "cannot start " << XDIAG_DUMP_PROGRAM;
    // On failure the caller gets -1. Tests assert a pid above 0 before they wait, because waitpid
    // and kill give -1 a meaning of its own: any child, or every process that may be signalled.
    return failed == 0 ? pid : -1;
}

// The exit code of a child, or 128 + the signal that ended it.
int waitFor(pid_t pid)
{
    int status = 0;
    // The wait is repeated when a signal interrupts it. The pid must be a child that nobody has
    // waited for yet; for any other one waitpid keeps failing and the loop does not end.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends `signal` until the child ends, once a second, for at most 30 s; then kills it, which the caller sees as 128
// + SIGKILL. A signal can be taken late: a sanitizer's runtime holds it back until the program reaches a point of
// its choosing, and a second one is what a user's second Ctrl-C would be.
int stopWith(pid_t pid, int signal)
{
    for (int tick = 0; tick < 3000; ++tick) {
        // A tick is the 10 ms sleep below, so 100 ticks are a second and 3000 are the 30 s limit.
        // The first signal goes out at tick 0, without a delay.
        if (tick % 100 == 0) {
            kill(pid, signal);
        }
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs. Once it returns the pid, the
        // child is reaped and its number may be used again, so the function returns at once and
        // sends no further signal.
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    return waitFor(pid);
}

std::string contentsOf(const std::string& path)
{
    // A file that cannot be opened reads as an empty string. The tests that expect empty standard
    // error create the file themselves before they start the program, so an empty result there
    // means that nothing was written.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DumpCli : public xdiag_test::DumpRunner {
protected:
    // The Chrome trace that a run with these arguments writes.
    nlohmann::ordered_json chromeExport(std::vector<std::string> arguments)
    {
        const std::string path = pathOf("export.trace.json");
        // The mode goes in front, so callers pass only their options and the log. The result is an
        // ordered_json, which keeps the keys as written; that lets a test compare dumped arguments
        // as exact text. If the output is not valid JSON, parse throws and the calling test fails.
        arguments.insert(arguments.begin(), {"--chrome", path});
        EXPECT_EQ(run(arguments), 0) << err_;
        std::ifstream in(path);
        return nlohmann::ordered_json::parse(in);
    }
};

TEST_F(DumpCli, TextShowsTheHeaderAndOneLinePerRecord)
{
    EXPECT_EQ(run({file("small.trc", smallLog())}), 0);
    EXPECT_EQ(out_, kSmallLogText);
    EXPECT_EQ(err_, "");
}

TEST_F(DumpCli, JsonPrintsOneObjectPerRecord)
{
    EXPECT_EQ(run({"--json", file("small.trc", smallLog())}), 0);
    EXPECT_EQ(err_, "");
    std::vector<std::string> lines;
    std::istringstream stream(out_);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    // Fatal on a mismatch, because the lines are indexed up to 9 below. Ten lines are the 8
    // records and 2 time-sync records of the small log.
    ASSERT_EQ(lines.size(), 10u);
    // The first record lies directly behind the document block, so its offset follows from the
    // size of that block and changes with kDocument.
    const std::string recordsAt = std::to_string(XDIAG_LOG_DATA_OFFSET + system_info_block(kDocument).size());
    EXPECT_EQ(lines[0], "{\"offset\":" + recordsAt +
                            ",\"time\":0.0,\"ticks\":4294968296,\"kind\":\"time-sync\",\"type\":160,"
                            "\"sequence\":1,\"lost\":0}");
    // The comparison starts at the time key and leaves out the offset in front of it, which
    // depends on the length of the document. The ticks are the full counter: 4294967296 + 1250 =
    // 4294968546.
    EXPECT_EQ(lines[2].substr(lines[2].find("\"time\"")),
              "\"time\":0.25,\"ticks\":4294968546,\"kind\":\"operation\",\"type\":172,\"thread\":102,"
              "\"threadName\":\"camera\",\"channel\":40,\"channelName\":\"demo/camera\",\"code\":257,"
              "\"object\":[1,12648430],\"fields\":[{\"type\":8,\"id\":7}]}");
    const nlohmann::json variable = nlohmann::json::parse(lines[3]);
    EXPECT_EQ(variable["name"], "exposure");
    EXPECT_EQ(variable["number"], 1200);
    const nlohmann::json network = nlohmann::json::parse(lines[5]);
    EXPECT_EQ(network["flag"], true);
    // 0x1f90 is the second word of the stored pair, and 0x0a000005 the first.
    EXPECT_EQ(network["first"], 0x1f90);
    EXPECT_EQ(network["second"], 0x0a000005);
    EXPECT_EQ(network["data"]["text"], "GET");
    const nlohmann::json timeline = nlohmann::json::parse(lines[6]);
    EXPECT_EQ(timeline["samples"][1]["value"], -3);
    EXPECT_DOUBLE_EQ(timeline["samples"][1]["time"].get<double>(), 0.9);
    // The second time-sync record: record 7 was due and 9 is announced, so 2 are lost.
    EXPECT_EQ(nlohmann::json::parse(lines[7])["lost"], 2);
    const nlohmann::json other = nlohmann::json::parse(lines[8]);
    EXPECT_EQ(other["kind"], "0x00c0");
    EXPECT_EQ(other["threadName"], "103");
    EXPECT_EQ(other["channelName"], "#77");
    EXPECT_EQ(other["words"], nlohmann::json::array({1, 2, 3}));
    EXPECT_EQ(nlohmann::json::parse(lines[9])["arguments"][0]["hex"], "0102");
}

// Unsigned values print as unsigned at every size, the largest 8-byte one too; signed ones keep their sign.
TEST_F(DumpCli, VariablesPrintTheirNumbersWithTheirTypesSign)
{
    // The expected number is kept as text and as JSON, since the two outputs format it separately.
    // The 8-byte values are given low word first: {0, 0x80000000} is 2^63, which a signed type
    // would turn negative. 18446744073709551615 has more digits than a double can hold, so a
    // detour through floating point would change it.
    struct Case {
        uint16_t type;
        std::vector<uint8_t> value;
        const char* text;
        nlohmann::json number;
    };
    const std::vector<Case> cases = {
        {XDIAG_FIELD_UNSIGNED, words_of({0xffffffffu, 0xffffffffu}), "18446744073709551615",
         uint64_t(18446744073709551615u)},
        {XDIAG_FIELD_UNSIGNED, words_of({0x0u, 0x80000000u}), "9223372036854775808", uint64_t(1) << 63},
        {XDIAG_FIELD_UNSIGNED, words_of({0xffffffffu}), "4294967295", 4294967295u},
        {XDIAG_FIELD_SIGNED, words_of({0xffffffffu, 0xffffffffu}), "-1", -1},
        {XDIAG_FIELD_ID, words_of({0xffffffffu}), "4294967295", 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PartBuilder parts;
        parts.timeSync(kUpper, 1);
        parts.record(XDIAG_RECORD_VARIABLE, 0, 101, 1, bytes_of("frames"), true, {{c.type, c.value}});
        const std::string path = file("variable.bin", parts.bytes());
        EXPECT_EQ(run({"--raw", path}), 0) << err_;
        EXPECT_NE(out_.find(std::string("\"frames\"=") + c.text), std::string::npos) << out_;
        // The kind filter leaves out the time-sync record. The output is then a single line, which
        // the next check can parse as one JSON value.
        EXPECT_EQ(run({"--raw", "--kind", "variable", "--json", path}), 0) << err_;
        EXPECT_EQ(nlohmann::json::parse(out_)["number"], c.number);
    }
}

TEST_F(DumpCli, InfoIndentsTheDocumentInItsOwnOrder)
{
    EXPECT_EQ(run({"--info", file("small.trc", smallLog())}), 0);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix. It is also the check of the key order: sorted keys would put bufferSize ahead of
    // hostName. The comparison of the parsed documents further down does not look at the order of
    // the keys.
    EXPECT_EQ(out_.rfind("{\n  \"$type\": \"TraceSystemInfo\",\n  \"hostName\": \"cell-7\",\n  \"hostVersion\": \"4.2\",\n", 0),
              0u)
        << out_;
    EXPECT_EQ(nlohmann::json::parse(out_), nlohmann::json::parse(kDocument));

    // A log without the document block is still a log, but --info has nothing to print for it:
    // exit code 1, empty standard output and a message with the path.
    PartBuilder parts = smallParts();
    EXPECT_EQ(run({"--info", file("bare.trc", trc1_file(parts.bytes()))}), 1);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "xdiag-dump: " + directory_ + "bare.trc: the log holds no system-information document\n");
}

TEST_F(DumpCli, ChromeShowsEveryRecordKindWithFixedNamesAndCompleteEvents)
{
    const std::string output = pathOf("small.trace.json");
    EXPECT_EQ(run({"--chrome", output, file("small.trc", smallLog())}), 0);
    EXPECT_EQ(out_, "");
    std::ifstream in(output);
    const nlohmann::json trace = nlohmann::json::parse(in);
    std::vector<std::string> shown;
    for (const nlohmann::json& event : trace["traceEvents"]) {
        // The keys are checked for metadata events too, and the summary line below reads them
        // without a further test.
        for (const char* key : {"ts", "pid", "tid", "cat", "name", "ph"}) {
            EXPECT_TRUE(event.contains(key)) << key << " missing in " << event.dump();
        }
        shown.push_back(event["ph"].get<std::string>() + " " + event["name"].get<std::string>() + " " +
                        std::to_string(event["tid"].get<uint32_t>()) + " " + event["cat"].get<std::string>() + " " +
                        std::to_string(event["ts"].get<double>()));
    }
    // Times are microseconds from the first time-sync record, so 0.25 s is 250000. The first
    // time-sync record yields no event, the second one only its loss, on thread 0. Thread 103 gets
    // no thread_name because the document has no name for it. The two samples of focus carry their
    // own times and stand in record order, behind the later netdata event.
    const std::vector<std::string> expected = {
        "M process_name 0 __metadata 0.000000",
        "M thread_name 101 __metadata 0.000000",
        "M thread_name 102 __metadata 0.000000",
        "i acq/cycle message 101 acq/cycle 0.000000",
        "i demo/camera operation 102 demo/camera 250000.000000",
        "C exposure 102 demo/camera 500000.000000",
        "i demo/camera variable 102 demo/camera 500000.000000",
        "i demo/camera netdata 102 demo/camera 750000.000000",
        "C focus 101 demo/camera 100000.000000",
        "C focus 101 demo/camera 900000.000000",
        "i records lost 0 xdiag 2000000.000000",
        "i #77 allocation 103 #77 2000000.000000",
        "i acq/cycle message 101 acq/cycle 2500000.000000",
    };
    EXPECT_EQ(shown, expected);
    const nlohmann::json& events = trace["traceEvents"];
    // The indexes below follow the list above: 0 to 2 are metadata, 3 is the first message, 8 and
    // 9 are the samples of focus, 10 is the loss and 12 the last message.
    EXPECT_EQ(events[0]["args"]["name"], "cell-7");
    EXPECT_EQ(events[3]["args"]["text"], "started");
    EXPECT_EQ(events[4]["args"]["code"], "0x00000101");
    EXPECT_EQ(events[5]["args"]["value"], 1200.0);
    EXPECT_EQ(events[6]["args"]["value"]["text"], "auto");
    EXPECT_EQ(events[7]["args"]["data"]["text"], "GET");
    EXPECT_EQ(events[9]["args"]["value"], -3.0);
    EXPECT_EQ(events[10]["args"]["count"], 2);
    EXPECT_EQ(events[12]["args"]["text"], "tab\there");
}

// Every record kind of the small log as a consumer of the Perfetto trace resolves it. Times are nanoseconds of
// the counter (1000 ticks per second here).
TEST_F(DumpCli, PerfettoShowsEveryRecordKindOnTracksOfTheHost)
{
    const std::string output = pathOf("small.perfetto-trace");
    EXPECT_EQ(run({"--perfetto", output, file("small.trc", smallLog())}), 0);
    EXPECT_EQ(out_ + err_, "");
    std::ifstream in(output, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function and not a string.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const xdiag_test::PerfettoTrace trace = xdiag_test::readPerfettoTrace(bytes);
    EXPECT_EQ(trace.errors, std::vector<std::string>{});

    const uint64_t main = trace.threadTrack(101);
    const uint64_t camera = trace.threadTrack(102);
    // Fatal on 0, because the lookups with at() that follow throw for a track that does not exist.
    ASSERT_NE(main, 0u);
    ASSERT_NE(camera, 0u);
    EXPECT_EQ(trace.tracks.at(main).name, "main");
    EXPECT_EQ(trace.tracks.at(camera).name, "camera");
    EXPECT_EQ(trace.tracks.at(trace.processTrack(trace.tracks.at(main).pid)).name, "cell-7");
    // Thread 103 has no name in the document and so none on its track; its id is used in the
    // expected lines instead.
    const auto trackName = [&trace](uint64_t uuid) {
        const auto& track = trace.tracks.at(uuid);
        return track.name.empty() ? std::to_string(track.tid) : track.name;
    };
    std::vector<std::string> shown;
    for (const xdiag_test::PerfettoEvent& event : trace.events) {
        // At 1000 ticks per second a tick is 1,000,000 ns, so the division gives back the counter
        // value, for example 4294968296 for the first message. Unlike in the Chrome trace, the
        // times are not relative to the start of the log. The leading number is the event type of
        // Perfetto's track events: 1 begins a slice, 2 ends one, 3 is an instant and 4 a counter.
        std::string line = std::to_string(event.type) + " " + trackName(event.track) + " " + event.category + "|" +
                           event.name + " " + std::to_string(event.ts / 1000000);
        for (const auto& [name, value] : event.args) {
            line += " " + name + "=" + value;
        }
        if (event.counter) {
            line += " counter=" + std::to_string(*event.counter);
        }
        shown.push_back(line);
    }
    const std::vector<std::string> expected = {
        "3 main acq/cycle|started 4294968296 text=started",
        "3 camera demo/camera|demo/camera operation 0x00000101 4294968546 id=7 object=0xc0ffee00000001",
        "4 exposure | 4294968796 counter=1200",
        "3 camera demo/camera|mode 4294968796 value=auto",
        "3 camera demo/camera|demo/camera netdata 4294969046 data=GET first=8080 flag=true second=167772165",
        "4 focus | 4294968396 counter=5",
        "4 focus | 4294969196 counter=-3",
        "3 lost records lost|records lost 4294970296 from=1.000000 s records=2 sequence=9 to=2.000000 s",
        "3 103 #77|#77 allocation 4294970296 bytes=010000000200000003000000 type=192",
        "3 main acq/cycle|tab\there 4294970796 0x1234=513 text=tab\there",
    };
    EXPECT_EQ(shown, expected);
    // The two counters hang in different places: the variable below the thread that wrote it, the
    // timeline below the process.
    EXPECT_EQ(trace.tracks.at(trace.namedTrack("exposure")).parent, camera);
    EXPECT_TRUE(trace.tracks.at(trace.tracks.at(trace.namedTrack("focus")).parent).process);
}

// Operation 0x101 opens and 0x102 closes a span of the camera, object by object: two overlap, one is never
// closed, one close has no open.
PartBuilder spanParts()
{
    // Time zero is tick 1000. Object 1 is open from 1000 to 1300 and object 2 from 1100 to 1400,
    // 300 ms each, and they overlap without one lying inside the other. The close of object 9 at
    // 1500 has no open. The open at 1600 on main carries no object and is never closed, so the
    // message at 2000, the last record, sets its end.
    PartBuilder parts;
    parts.timeSync(kUpper + 1000, 1);
    parts.record(XDIAG_RECORD_OPERATION, 1000, 102, 40, words_of({0x101, 1, 0xc0ffee}), true,
                 {{XDIAG_FIELD_ID, words_of({1})}});
    parts.record(XDIAG_RECORD_OPERATION, 1100, 102, 40, words_of({0x101, 2, 0xc0ffee}));
    parts.record(XDIAG_RECORD_OPERATION, 1300, 102, 40, words_of({0x102, 1, 0xc0ffee}), true,
                 {{XDIAG_FIELD_ID, words_of({1})}});
    parts.record(XDIAG_RECORD_OPERATION, 1400, 102, 40, words_of({0x102, 2, 0xc0ffee}));
    parts.record(XDIAG_RECORD_OPERATION, 1500, 102, 40, words_of({0x102, 9, 0xc0ffee}));
    parts.record(XDIAG_RECORD_OPERATION, 1600, 101, 1, words_of({0x101}));
    parts.record(XDIAG_RECORD_MESSAGE, 2000, 101, 1, bytes_of("done"));
    return parts;
}

TEST_F(DumpCli, SpansAreSlicesInBothExportsAndDurationsInStats)
{
    PartBuilder parts = spanParts();
    const std::string log = file("spans.trc", trc1_file(joined(system_info_block(kDocument), parts.bytes())));

    const std::string perfetto = pathOf("spans.perfetto-trace");
    // 258 is 0x102: an operation code may be given in hex or in decimal, and the runs below with
    // 0x102 have to find the same spans.
    EXPECT_EQ(run({"--perfetto", perfetto, "--span", "0x101:258=acquire", log}), 0) << err_;
    std::ifstream in(perfetto, std::ios::binary);
    const xdiag_test::PerfettoTrace trace = xdiag_test::readPerfettoTrace(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_EQ(trace.errors, std::vector<std::string>{});
    std::vector<std::string> slices;
    for (const xdiag_test::PerfettoEvent& event : trace.events) {
        // Dividing by 1,000,000 and taking off the upper half of the counter leaves the times as
        // spanParts() gives them.
        std::string line = std::to_string(event.type) + " " + trace.tracks.at(event.track).name + " " + event.name +
                           " " + std::to_string(event.ts / 1000000 - 4294967296);
        for (const auto& [name, value] : event.args) {
            line += " " + name + "=" + value;
        }
        slices.push_back(line);
    }
    // Slices on one track have to nest. The span of object 2 begins inside that of object 1 and
    // ends after it, so it goes to a second track, camera lane 1. The close without an open stays
    // an ordinary instant event at 1500. The span that is never closed ends at the time of the
    // last record, 2000, and is marked as unclosed.
    EXPECT_EQ(slices, (std::vector<std::string>{
                          "1 camera acquire 1000 id=1 object=0xc0ffee00000001",
                          "1 camera lane 1 acquire 1100 object=0xc0ffee00000002",
                          "2 camera  1300 id=1",
                          "2 camera lane 1  1400",
                          "3 camera demo/camera operation 0x00000102 1500 object=0xc0ffee00000009",
                          "1 main acquire 1600",
                          "3 main done 2000 text=done",
                          "2 main  2000 unclosed=true",
                      }));

    const nlohmann::ordered_json chromeTrace = chromeExport({"--span", "0x101:0x102=acquire", log});
    std::vector<std::string> events;
    for (const nlohmann::ordered_json& event : chromeTrace["traceEvents"]) {
        // Only the spans and the thread names are compared here; the message and the unmatched
        // close are left out.
        if (event["name"] == "acquire" || event["name"] == "thread_name") {
            const nlohmann::ordered_json args = event.value("args", nlohmann::ordered_json());
            events.push_back(event["ph"].get<std::string>() + " " + std::to_string(event["tid"].get<uint64_t>()) +
                             " " + std::to_string(event["ts"].get<double>()) +
                             (event.contains("dur") ? "+" + std::to_string(event["dur"].get<double>()) : "") + " " +
                             args.dump());
        }
    }
    // A span is one complete event once it has ended, both records' arguments on it.
    const std::string lane = std::to_string((1ull << 32) | 102);
    const std::string first = "{\"code\":\"0x00000101\",\"fields\":[{\"type\":8,\"id\":1}],"
                              "\"object\":\"0x00000001:0x00c0ffee\"}";
    // A complete event carries its start and its duration in microseconds. Object 2 starts 100 ms
    // after time zero and lasts 300 ms, so it reads 100000+300000. The span on main runs from 1600
    // to the last record at 2000, which gives 600000+400000, with no end arguments but the mark
    // unclosed.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "M 101 0.000000 {\"name\":\"main\"}",
                          "M 102 0.000000 {\"name\":\"camera\"}",
                          "M " + lane + " 0.000000 {\"name\":\"camera lane 1\"}",
                          "X 102 0.000000+300000.000000 {\"begin\":" + first + ",\"end\":{\"code\":\"0x00000102\","
                          "\"fields\":[{\"type\":8,\"id\":1}],\"object\":\"0x00000001:0x00c0ffee\"}}",
                          "X " + lane + " 100000.000000+300000.000000 {\"begin\":{\"code\":\"0x00000101\",\"fields\":[],"
                          "\"object\":\"0x00000002:0x00c0ffee\"},\"end\":{\"code\":\"0x00000102\",\"fields\":[],"
                          "\"object\":\"0x00000002:0x00c0ffee\"}}",
                          "X 101 600000.000000+400000.000000 {\"begin\":{\"code\":\"0x00000101\",\"fields\":[]},\"unclosed\":true}",
                      }));

    // Two spans are counted in the durations, both of 300 ms, so the percentiles and the maximum
    // agree. The unclosed span and the unmatched close have columns of their own and do not enter
    // the durations. A span given without a name is listed by its codes, and one that never occurs
    // still gets a row of zeros.
    EXPECT_EQ(run({"--stats", "--span", "0x101:0x102=acquire", "--span", "5:6", log}), 0) << err_;
    EXPECT_NE(out_.find("\nspans                 count   unclosed  unmatched   at a loss        p50        p99        max\n"
                        "acquire                   2          1          1           0 300.000 ms 300.000 ms 300.000 ms\n"
                        "0x5:0x6                   0          0          0           0   0.000 us   0.000 us   0.000 us\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(run({"--stats", "--json", "--span", "0x101:0x102=acquire", log}), 0) << err_;
    const nlohmann::json stats = nlohmann::json::parse(out_);
    ASSERT_EQ(stats["spans"].size(), 1u);
    EXPECT_EQ(stats["spans"][0]["name"], "acquire");
    EXPECT_EQ(stats["spans"][0]["open"], "0x00000101");
    EXPECT_EQ(stats["spans"][0]["count"], 2);
    EXPECT_EQ(stats["spans"][0]["unclosed"], 1);
    EXPECT_EQ(stats["spans"][0]["unmatchedCloses"], 1);
    EXPECT_DOUBLE_EQ(stats["spans"][0]["p50Seconds"].get<double>(), 0.3);
    EXPECT_DOUBLE_EQ(stats["spans"][0]["maxSeconds"].get<double>(), 0.3);

    // Without a document there is no clock rate: durations stay in counter ticks.
    const std::string raw = file("spans.bin", parts.bytes());
    EXPECT_EQ(run({"--raw", "--stats", "--span", "0x101:0x102=acquire", raw}), 0) << err_;
    EXPECT_NE(out_.find("acquire                   2          1          1           0  300 ticks  300 ticks  300 ticks\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(run({"--raw", "--stats", "--json", "--span", "0x101:0x102=acquire", raw}), 0) << err_;
    // The key changes with the unit, p99Ticks here and p50Seconds above, so a consumer cannot take
    // ticks for seconds.
    EXPECT_EQ(nlohmann::json::parse(out_)["spans"][0]["p99Ticks"], 300.0);
}

// A span whose open and close lie on two sides of lost records is no span: it ends at the last record before the
// loss, marked, out of the durations, and the close behind the loss matches nothing. Every output says so.
TEST_F(DumpCli, LostRecordsEndTheSpansOpenAcrossThem)
{
    // Three records follow number 1, so number 4 is due when the second time-sync record announces
    // 7: 3 records are lost. Object 2 is open at that point. The close of object 1 at 1600 matches
    // nothing because that object was already closed at 1200. Objects 1 and 3 are left as the two
    // full spans, 100 ms each.
    PartBuilder parts;
    parts.timeSync(kUpper + 1000, 1);
    parts.record(XDIAG_RECORD_OPERATION, 1100, 102, 40, words_of({0x101, 1, 0}));
    parts.record(XDIAG_RECORD_OPERATION, 1200, 102, 40, words_of({0x102, 1, 0}));
    parts.record(XDIAG_RECORD_OPERATION, 1300, 102, 40, words_of({0x101, 2, 0}));
    parts.timeSync(kUpper + 1500, 7); // records 4 to 6 lost, the close of object 2 among them
    parts.record(XDIAG_RECORD_OPERATION, 1600, 102, 40, words_of({0x102, 1, 0}));
    parts.record(XDIAG_RECORD_OPERATION, 1700, 102, 40, words_of({0x101, 3, 0}));
    parts.record(XDIAG_RECORD_OPERATION, 1800, 102, 40, words_of({0x102, 3, 0}));
    const std::string log = file("lossy.trc", trc1_file(joined(system_info_block(kDocument), parts.bytes())));

    // The second query selects one thread, while the loss belongs to no known thread. The same
    // numbers are expected from both, so the loss has to cut the span under a filter as well. The
    // first element spells out its type because the element type of the list is deduced from it.
    for (const std::vector<std::string>& query : {std::vector<std::string>{}, {"--thread", "camera"}}) {
        std::vector<std::string> arguments = query;
        arguments.insert(arguments.end(), {"--stats", "--json", "--span", "0x101:0x102=acquire", log});
        ASSERT_EQ(run(arguments), 0) << err_;
        const nlohmann::json stats = nlohmann::json::parse(out_);
        EXPECT_EQ(stats["spans"][0]["count"], 2);
        EXPECT_EQ(stats["spans"][0]["cutByLoss"], 1);
        EXPECT_EQ(stats["spans"][0]["unclosed"], 0);
        EXPECT_EQ(stats["spans"][0]["unmatchedCloses"], 1);
        EXPECT_DOUBLE_EQ(stats["spans"][0]["maxSeconds"].get<double>(), 0.1);
        EXPECT_EQ(stats["lost"]["records"], 3);
    }

    const nlohmann::ordered_json chromeTrace = chromeExport({"--span", "0x101:0x102=acquire", log});
    std::vector<std::string> ends;
    for (const nlohmann::ordered_json& event : chromeTrace["traceEvents"]) {
        if (event["ph"] == "X") {
            // The end is start plus duration. The cut span begins at 1300, which is also the last
            // record before the loss, so its duration is 0 and it ends at 300000.
            ends.push_back(std::to_string(event["ts"].get<double>() + event["dur"].get<double>()) +
                           (event["args"].value("cutByLoss", false) ? " cut" : " closed"));
        }
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"200000.000000 closed", "300000.000000 cut", "800000.000000 closed"}));

    const std::string perfetto = pathOf("lossy.perfetto-trace");
    ASSERT_EQ(run({"--perfetto", perfetto, "--span", "0x101:0x102=acquire", log}), 0) << err_;
    std::ifstream in(perfetto, std::ios::binary);
    const xdiag_test::PerfettoTrace trace = xdiag_test::readPerfettoTrace(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    std::vector<std::string> sliceEnds;
    for (const xdiag_test::PerfettoEvent& event : trace.events) {
        // Type 2 is the end of a slice. The mark of the cut sits on the end event, since the loss
        // is known only after the beginning was written.
        if (event.type == 2) {
            std::string line = std::to_string(event.ts / 1000000 - 4294967296);
            for (const auto& [name, value] : event.args) {
                line += " " + name + "=" + value;
            }
            sliceEnds.push_back(line);
        }
    }
    EXPECT_EQ(sliceEnds, (std::vector<std::string>{"1200", "1300 cutByLoss=true", "1800"}));
}

// The record lines of a text output: between the header's blank line and the totals' blank line.
std::vector<std::string> recordLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // Only lines behind the first empty line and before the second are taken, so a header of any
    // length and the totals are left out. An output without an empty line gives no lines.
    int blanks = 0;
    while (std::getline(in, line)) {
        if (line.empty()) {
            ++blanks;
        } else if (blanks == 1) {
            lines.push_back(line);
        }
    }
    return lines;
}

struct QueryCase {
    std::vector<std::string> options;
    std::vector<std::string> times; // of the records shown, in seconds as the text output shows them
};

// The loss behind the time-sync record at 2 s belongs to no known thread or channel: every query whose window
// holds it shows it, in every mode.
TEST_F(DumpCli, QueriesCombineAndHoldInEveryOutputMode)
{
    // Patterns have to match the whole name: demo/cam finds nothing but the loss, *camera finds
    // the channel. Repeating an option widens the choice, different options narrow it. Threads and
    // channels are also found by id, such as 102, 103 or #77, and kinds by type number: 0xb8 is
    // netdata and 176, which is 0xb0, is message. Both ends of a time window belong to it, so
    // --since 0.5 --until 1 keeps the records at 0.5 and at 1. --grep looks at the text as it is
    // printed, so id=7 and "exposure"=1200 match.
    const std::vector<QueryCase> cases = {
        {{"--channel", "acq/cycle"}, {"0.000000", "2.000000", "2.500000"}},
        {{"--channel", "demo/*"}, {"0.250000", "0.500000", "0.500000", "0.750000", "1.000000", "2.000000"}},
        {{"--channel", "demo/cam"}, {"2.000000"}},
        {{"--channel", "*camera"}, {"0.250000", "0.500000", "0.500000", "0.750000", "1.000000", "2.000000"}},
        {{"--channel", "demo/*era"}, {"0.250000", "0.500000", "0.500000", "0.750000", "1.000000", "2.000000"}},
        {{"--channel", "*cycle", "--thread", "m?in"}, {"0.000000", "2.000000", "2.500000"}},
        {{"--channel", "acq/[a-c]ycle"}, {"0.000000", "2.000000", "2.500000"}},
        {{"--channel", "acq/cycle", "--channel", "#77"}, {"0.000000", "2.000000", "2.000000", "2.500000"}},
        {{"--thread", "camera"}, {"0.250000", "0.500000", "0.500000", "0.750000", "2.000000"}},
        {{"--thread", "103"}, {"2.000000", "2.000000"}},
        {{"--thread", "main", "--thread", "102", "--kind", "variable"}, {"0.500000", "0.500000", "2.000000"}},
        {{"--kind", "message", "--kind", "timeline"}, {"0.000000", "1.000000", "2.000000", "2.500000"}},
        {{"--kind", "allocation"}, {"2.000000", "2.000000"}},
        {{"--kind", "0xb8"}, {"0.750000", "2.000000"}},
        {{"--kind", "176"}, {"0.000000", "2.000000", "2.500000"}},
        {{"--kind", "timesync"}, {"0.000000", "2.000000"}},
        {{"--kind", "time-sync"}, {"0.000000", "2.000000"}},
        {{"--since", "0.5", "--until", "1"}, {"0.500000", "0.500000", "0.750000", "1.000000"}},
        {{"--since", "2.1"}, {"2.500000"}},
        {{"--until", "0.1", "--kind", "message"}, {"0.000000"}},
        {{"--grep", "auto"}, {"0.500000", "2.000000"}},
        {{"--grep", "GET", "--channel", "demo/*"}, {"0.750000", "2.000000"}},
        {{"--grep", "foc"}, {"1.000000", "2.000000"}},
        {{"--grep", "tab"}, {"2.000000", "2.500000"}},
        {{"--grep", "started", "--thread", "camera"}, {"2.000000"}},
        {{"--grep", "id=7"}, {"0.250000", "2.000000"}},
        {{"--grep", "\"exposure\"=1200"}, {"0.500000", "2.000000"}},
        {{"--grep", "get"}, {"2.000000"}},
        {{"--grep", "get", "-i"}, {"0.750000", "2.000000"}},
        {{"--regex", "--grep", "^\"(started|tab)"}, {"0.000000", "2.000000", "2.500000"}},
        {{"--regex", "--ignore-case", "--grep", "^\"(MODE|Focus)\""}, {"0.500000", "1.000000", "2.000000"}},
    };
    const std::string log = file("small.trc", smallLog());
    const std::string chrome = pathOf("query.trace.json");
    for (const QueryCase& c : cases) {
        // One argument list is carried through the modes: the text run as given, then --json put
        // in front, then --stats ahead of that, and at last both replaced by --chrome. The query
        // options and the log stay the same throughout.
        std::vector<std::string> arguments = c.options;
        std::string shown;
        for (const std::string& option : c.options) {
            shown += option + " ";
        }
        arguments.push_back(log);
        ASSERT_EQ(run(arguments), 0) << shown << err_;
        std::vector<std::string> times;
        for (const std::string& line : recordLines(out_)) {
            // The time column is padded on the left. Eight characters hold a time with one digit
            // before the point, which is enough for this log.
            times.push_back(line.substr(line.find_first_not_of(' '), 8));
        }
        EXPECT_EQ(times, c.times) << shown << out_;

        arguments.insert(arguments.begin(), "--json");
        ASSERT_EQ(run(arguments), 0) << shown << err_;
        // JSON output has one line per record, so counting line ends counts the records and
        // compares them with those of the text output.
        EXPECT_EQ(size_t(std::count(out_.begin(), out_.end(), '\n')), c.times.size()) << shown << out_;
        // The Chrome trace shows a timeline record as its samples, and a time-sync record only for a loss.
        size_t expectedEvents = 0;
        // The JSON lines serve as the reference for the two modes that follow. Without a query
        // they would give 10 events: 7 records with one event each, 2 samples of the timeline and
        // 1 loss. The first time-sync record adds nothing, having no loss.
        size_t timeSyncs = 0;
        size_t lost = 0;
        std::istringstream lines(out_);
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json record = nlohmann::json::parse(line);
            timeSyncs += record["kind"] == "time-sync" ? 1 : 0;
            // Records other than time-sync ones have no lost key and count as 0.
            lost += record.value("lost", size_t(0));
            expectedEvents += record["kind"] == "timeline"    ? record["samples"].size()
                              : record["kind"] == "time-sync" ? (record["lost"] != 0 ? 1 : 0)
                                                              : 1;
        }

        arguments.insert(arguments.begin(), "--stats");
        ASSERT_EQ(run(arguments), 0) << shown << err_;
        const nlohmann::json stats = nlohmann::json::parse(out_);
        // The statistics count time-sync records apart from the others, so these are taken off the
        // number of lines.
        EXPECT_EQ(stats["records"].get<size_t>(), c.times.size() - timeSyncs) << shown << out_;
        EXPECT_EQ(stats["lost"]["records"].get<size_t>(), lost) << shown << out_;

        // Removes --stats and --json, the two options put in front above; the query behind them is
        // left alone.
        arguments.erase(arguments.begin(), arguments.begin() + 2);
        arguments.insert(arguments.begin(), {"--chrome", chrome});
        ASSERT_EQ(run(arguments), 0) << shown << err_;
        std::ifstream in(chrome);
        size_t events = 0;
        const nlohmann::json trace = nlohmann::json::parse(in);
        for (const nlohmann::json& event : trace["traceEvents"]) {
            // Metadata events only name the process and the threads. They belong to no record, so
            // they are not counted.
            events += event["ph"] != "M" ? 1 : 0;
        }
        EXPECT_EQ(events, expectedEvents) << shown;
    }
}

// A pattern that matches no name the log gives is no error, but a note names the closest names.
TEST_F(DumpCli, PatternsThatMatchNoNameGetANoteWithTheClosest)
{
    const std::string log = file("small.trc", smallLog());
    // The note goes to standard error and the exit code stays 0. The candidates are listed with
    // the closest first. In the last case 103 and #77 get no note although the document does not
    // list them, because records in the log carry them.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--channel", "demo/camra"}, "xdiag-dump: note: --channel 'demo/camra' matches no name in the log; the "
                                      "closest: demo/camera, acq/cycle\n"},
        {{"--thread", "camrea"}, "xdiag-dump: note: --thread 'camrea' matches no name in the log; the closest: "
                                 "camera, main\n"},
        {{"--channel", "demo/*", "--thread", "ma*", "--thread", "103", "--channel", "#77"}, ""},
    };
    for (const auto& [options, note] : cases) {
        std::vector<std::string> arguments = options;
        arguments.push_back(log);
        EXPECT_EQ(run(arguments), 0);
        EXPECT_EQ(err_, note);
    }
}

TEST_F(DumpCli, UnknownKindIsAUsageError)
{
    EXPECT_EQ(run({"--kind", "messages", file("small.trc", smallLog())}), 2);
    EXPECT_NE(err_.find("unknown kind messages"), std::string::npos) << err_;
    // A pattern that is no valid regular expression is refused like a wrong option, with exit code
    // 2, and not treated like a damaged log, which gives 1.
    EXPECT_EQ(run({"--regex", "--grep", "(unclosed", file("small.trc", smallLog())}), 2);
    EXPECT_NE(err_.find("(unclosed: not a regular expression"), std::string::npos) << err_;
}

TEST_F(DumpCli, StatsCountEveryChannelThreadKindAndLostRange)
{
    const std::string log = file("small.trc", smallLog());
    EXPECT_EQ(run({"--stats", log}), 0) << err_;
    // Time-sync records are outside the 336 bytes. A rate is the count divided by the time from
    // first to last: demo/camera has 5 records in 0.75 s, which is 6.7. When first and last are
    // equal there is no rate and a dash stands in its place, as for the two variables at 0.5 s.
    // Rows go by falling count, and the kinds with equal counts here by name.
    EXPECT_EQ(out_, R"(records:      8, 336 bytes, 2 time-sync
time:         0.000000 s to 2.500000 s, 3.2 records/s
records lost: 2 in 1 range, of unknown thread and channel
  2 records lost between 1.000000 s and 2.000000 s

channel          records        bytes      first s       last s    records/s
demo/camera            5          244     0.250000     1.000000          6.7
acq/cycle              2           64     0.000000     2.500000          0.8
#77                    1           28     2.000000     2.000000            -

thread      records        bytes      first s       last s    records/s
camera            4          164     0.250000     0.750000          8.0
main              3          144     0.000000     2.500000          1.2
103               1           28     2.000000     2.000000            -

kind            records        bytes      first s       last s    records/s
message               2           64     0.000000     2.500000          0.8
variable              2           80     0.500000     0.500000            -
allocation            1           28     2.000000     2.000000            -
netdata               1           44     0.750000     0.750000            -
operation             1           40     0.250000     0.250000            -
timeline              1           80     1.000000     1.000000            -
)");
    EXPECT_EQ(run({"--stats", "--json", log}), 0) << err_;
    const nlohmann::json stats = nlohmann::json::parse(out_);
    EXPECT_EQ(stats["records"], 8);
    EXPECT_EQ(stats["bytes"], 336);
    // The range runs from the last record before the loss, at 1.0 s, to the time-sync record that
    // reveals it, at 2.0 s. The sequence is the number that record announces.
    EXPECT_EQ(stats["lost"], nlohmann::json::parse(R"({"records":2,"ranges":[{"count":2,"from":1.0,"to":2.0,"sequence":9}]})"));
    EXPECT_EQ(stats["channels"][0], nlohmann::json::parse(R"({"name":"demo/camera","records":5,"bytes":244,"first":0.25,
                                                              "last":1.0,"rate":6.666666666666667,"id":40})"));
    // Thread 103 has a single record. The dash of the table is a null in JSON, which keeps it
    // apart from a rate of 0.
    EXPECT_EQ(stats["threads"][2]["rate"], nullptr);
    EXPECT_EQ(stats["kinds"].size(), 6u);

    // The grouping of large counts, as the table shows them.
    EXPECT_EQ(xdiag_dump::grouped(0), "0");
    EXPECT_EQ(xdiag_dump::grouped(999), "999");
    EXPECT_EQ(xdiag_dump::grouped(1204), "1,204");
    EXPECT_EQ(xdiag_dump::grouped(10000000), "10,000,000");
}

// --follow on a log that grows while it is read: each wait appends the next piece, cut anywhere.
TEST_F(DumpCli, FollowShowsEachPieceAsItLandsAndStopsCleanly)
{
    const std::vector<uint8_t> log = smallLog();
    const size_t records = XDIAG_LOG_DATA_OFFSET + system_info_block(kDocument).size();
    struct Case {
        const char* name;
        std::vector<size_t> pieces; // file sizes after each wait
        std::string output;
    };
    // What is expected when the follow ends inside the last record: the line at 2.500000 is
    // missing, and the totals drop from 8 to 7 records and from 10 to 9 shown.
    std::string cut = kSmallLogText;
    cut = cut.substr(0, cut.rfind("    2.500000")) +
          "\nrecords:      7 from #1, 2 time-sync read; 9 shown\nrecords lost: 2, of unknown thread and channel\n";
    // The first time-sync record takes 16 bytes and "started" 24, so records + 16 and records + 40
    // are record borders. The other sizes fall inside something: records - 3 in the document
    // block, records + 7 in the time-sync record, records + 45 in the operation. In the last case
    // the end of the follow leaves half a record behind, and still the exit code is 0 with nothing
    // on standard error, unlike a plain read of the same bytes.
    const std::vector<Case> cases = {
        {"whole_records", {records + 16, records + 40, log.size()}, kSmallLogText},
        {"cut_everywhere", {30, records - 3, records + 7, records + 45, log.size() - 1, log.size()}, kSmallLogText},
        {"stopped_inside_a_record", {records + 100, log.size() - 6}, cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("growing.trc", {});
        size_t next = 0;
        xdiag_dump::DumpEnvironment environment;
        // The program calls this in place of a real wait, so the log grows without threads or
        // sleeps. Returning false ends the follow. Each call appends the bytes between the last
        // size and the next one.
        environment.waitForMore = [&] {
            if (next == c.pieces.size()) {
                return false;
            }
            const size_t from = next == 0 ? 0 : c.pieces[next - 1];
            // The stream is a temporary that closes at the end of this statement, so the bytes are
            // in the file before the program reads on. Append mode keeps the earlier pieces.
            std::ofstream(path, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(log.data() + from), std::streamsize(c.pieces[next] - from));
            ++next;
            return true;
        };
        std::ostringstream out;
        std::ostringstream err;
        const char* argv[] = {"xdiag-dump", "--follow", path.c_str()};
        EXPECT_EQ(xdiag_dump::runDump(3, argv, out, err, environment), 0);
        EXPECT_EQ(out.str(), c.output);
        EXPECT_EQ(err.str(), "");
    }
}

// --follow --stats: the totals so far whenever the end of what was written is reached (here at every wait), the
// whole table once the follow ends.
TEST_F(DumpCli, FollowWithStatsPrintsARunningSummary)
{
    const std::vector<uint8_t> log = smallLog();
    const size_t records = XDIAG_LOG_DATA_OFFSET + system_info_block(kDocument).size();
    const std::vector<size_t> pieces = {records + 40, log.size()};
    for (const bool json : {false, true}) {
        // The file starts with its header and document but without records, so the first summary
        // reports zero records and, in JSON, a null as the last time.
        const std::string path = file("summarised.trc", std::vector<uint8_t>(log.begin(), log.begin() + long(records)));
        size_t next = 0;
        xdiag_dump::DumpEnvironment environment;
        // An interval of zero makes a summary due at every wait. With a longer one the number of
        // summaries would depend on how fast the test runs.
        environment.statsInterval = std::chrono::milliseconds(0);
        environment.waitForMore = [&] {
            if (next == pieces.size()) {
                return false;
            }
            const size_t from = next == 0 ? records : pieces[next - 1];
            std::ofstream(path, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(log.data() + from), std::streamsize(pieces[next] - from));
            ++next;
            return true;
        };
        std::ostringstream out;
        std::ostringstream err;
        std::vector<const char*> argv = {"xdiag-dump", "--follow", "--stats", path.c_str()};
        if (json) {
            argv.insert(argv.begin() + 1, "--json");
        }
        EXPECT_EQ(xdiag_dump::runDump(int(argv.size()), argv.data(), out, err, environment), 0) << err.str();
        const std::string shown = out.str();
        if (json) {
            // A running summary is one line of JSON, while the final table is indented and begins
            // with a brace alone on its line. That brace separates the two; the position is that
            // of the line end before it, hence the + 1 when the table is parsed.
            const size_t table = shown.find("\n{\n");
            EXPECT_EQ(shown.substr(0, table),
                      "{\"records\":0,\"bytes\":0,\"timeSyncRecords\":0,\"last\":null,\"lost\":0}\n"
                      "{\"records\":1,\"bytes\":24,\"timeSyncRecords\":1,\"last\":0.0,\"lost\":0}\n"
                      "{\"records\":8,\"bytes\":336,\"timeSyncRecords\":2,\"last\":2.5,\"lost\":2}");
            EXPECT_EQ(nlohmann::json::parse(shown.substr(table + 1))["records"], 8);
        } else {
            // Three summaries come out, for 0, 1 and 8 records, then the head of the final table.
            // The table repeats the last totals and adds the list of lost ranges, which the
            // summaries leave out.
            EXPECT_EQ(shown.substr(0, shown.find("\nchannel")),
                      "records:      0, 0 bytes, 0 time-sync\nrecords lost: 0 in 0 ranges\n\n"
                      "records:      1, 24 bytes, 1 time-sync\ntime:         0.000000 s to 0.000000 s, - records/s\n"
                      "records lost: 0 in 0 ranges\n\n"
                      "records:      8, 336 bytes, 2 time-sync\ntime:         0.000000 s to 2.500000 s, 3.2 records/s\n"
                      "records lost: 2 in 1 range, of unknown thread and channel\n\n"
                      "records:      8, 336 bytes, 2 time-sync\ntime:         0.000000 s to 2.500000 s, 3.2 records/s\n"
                      "records lost: 2 in 1 range, of unknown thread and channel\n"
                      "  2 records lost between 1.000000 s and 2.000000 s\n");
        }
    }
}

// --follow follows the name, as tail -F does: a file that is not there yet is waited for, a log replaced under
// its name is read anew, and a log cut while it is read ends with a diagnostic, never with a record read from
// the bytes that are no longer the log's.
TEST_F(DumpCli, FollowHoldsToTheNameWhenTheFileChangesUnderIt)
{
    namespace fs = std::filesystem;
    const std::vector<uint8_t> log = smallLog();
    struct Case {
        const char* name;
        bool presentAtStart;
        std::function<void(const std::string&)> change; // at the first wait
        std::string output;
        std::string error; // a part of stderr; empty: nothing there
        int exit;
    };
    const auto write = [&log](const std::string& path) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(log.data()),
                                                    std::streamsize(log.size()));
    };
    // The changes happen at the first wait, when the log has already been shown in full, so the
    // whole text is expected even where the run then fails. In the second case the file ends up 64
    // bytes longer than before, so its size alone does not tell that it was cut; the zeros with
    // which resize_file extends it do. A replaced file is shown from its start, which gives the
    // text twice.
    const std::vector<Case> cases = {
        {"cut", true, [](const std::string& path) { fs::resize_file(path, 100); }, kSmallLogText,
         "the file was cut to 100 bytes while it was read", 1},
        {"cut_and_written_on_at_the_old_end", true,
         [&log](const std::string& path) {
             fs::resize_file(path, 100);
             fs::resize_file(path, log.size() + 64);
         },
         kSmallLogText, "zero bytes from here on where the log goes on", 1},
        {"replaced", true,
         [&write](const std::string& path) {
             // The new log is written beside the old one and then renamed over it, so the name
             // never stands for a half-written file, and the program meets a different file and
             // not a changed one.
             write(path + ".new");
             fs::rename(path + ".new", path);
         },
         std::string(kSmallLogText) + kSmallLogText, "was replaced; reading the new file from its start", 0},
        {"not_there_yet", false, write, kSmallLogText, "to appear", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = pathOf("followed.trc");
        // The cases share one path, so what the last one left is removed first. It is no error
        // when there is no file.
        fs::remove(path);
        if (c.presentAtStart) {
            write(path);
        }
        int waits = 0;
        xdiag_dump::DumpEnvironment environment;
        environment.waitForMore = [&] {
            // The first wait makes the change, the second ends the follow.
            if (waits++ != 0) {
                return false;
            }
            c.change(path);
            return true;
        };
        std::ostringstream out;
        std::ostringstream err;
        const char* argv[] = {"xdiag-dump", "--follow", path.c_str()};
        EXPECT_EQ(xdiag_dump::runDump(3, argv, out, err, environment), c.exit) << err.str();
        EXPECT_EQ(out.str(), c.output);
        EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
    }
}

// The real program, stopped by a signal while it waits for more of the log. Its output through a pipe is the sign
// that it follows: it installs its handlers before it reads, and writes the records out before it waits.
TEST_F(DumpCli, FollowEndsWithExitZeroOnSigtermAndSigint)
{
    const std::string log = file("live.trc", smallLog());
    const std::string errors = pathOf("live.err");
    for (const int signal : {SIGTERM, SIGINT}) {
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t pid = startProgram({"--follow", log}, pipeEnds[1], err);
        // The test gives up its own copy of the write end. While it held one, read would block for
        // good if the program ended early, and not report the end of the pipe.
        close(pipeEnds[1]);
        close(err);
        ASSERT_GT(pid, 0);
        std::string shown;
        char chunk[4096];
        // Read until the last record's line has come; the end of the pipe means the program ended early.
        while (shown.find("\"tab\\there\"") == std::string::npos) {
            const ssize_t got = read(pipeEnds[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            shown.append(chunk, size_t(got));
        }
        // This check is not fatal, so the program is still stopped and reaped below when the line
        // did not come.
        EXPECT_NE(shown.find("\"tab\\there\""), std::string::npos) << signal << shown;
        EXPECT_EQ(stopWith(pid, signal), 0) << signal;
        // The read end is closed only after the program has ended. Closed earlier, it would turn
        // any output written on the way out into a SIGPIPE and change the exit code.
        close(pipeEnds[0]);
        EXPECT_EQ(contentsOf(errors), "") << signal;
    }
}

// --recover reads a recorder file through a bounded window whatever size it has or claims: what is not a regular
// file is refused, and bytes behind what the header describes are named and not read. The real program, so that
// its peak memory is measured.
TEST_F(DumpCli, RecoverTakesBoundedMemoryOnAnyInput)
{
    constexpr uint64_t kSparse = uint64_t(10) << 30;
    PartBuilder part;
    part.timeSync(kUpper + 1000, 1);
    part.record(XDIAG_RECORD_MESSAGE, 1000, 101, 1, bytes_of("kept"));
    const std::string small = file("small.xrc", xdiag_test::recorder_file({part.bytes()}, 4096));
    const std::string padded = file("padded.xrc", xdiag_test::recorder_file({part.bytes()}, 4096));
    // Growing a file this way gives it a hole, so 10 GiB of size take hardly any disk space. The
    // header still describes the small file.
    std::filesystem::resize_file(padded, kSparse);
    // A header whose four parts fill a sparse file of 10 GiB: every part is empty.
    std::vector<uint8_t> header = xdiag_test::recorder_file({}, 0);
    // The 64-bit sizes are written into the header low byte first: byte i is the value shifted
    // right by 8 * i. The area is what lies behind the start of the parts, and each part gets a
    // quarter of it.
    const uint64_t area = kSparse - XDIAG_RECORDER_PARTS_OFFSET;
    for (int i = 0; i < 8; ++i) {
        header[XDIAG_RECORDER_AREA_OFFSET + i] = uint8_t(area >> (8 * i));
        header[XDIAG_RECORDER_PART_SIZE_OFFSET + i] = uint8_t((area / 4) >> (8 * i));
    }
    const std::string empty = file("empty.xrc", header);
    std::filesystem::resize_file(empty, kSparse);
    struct Case {
        std::string path;
        int exit;
        std::string error; // a part of stderr; empty: nothing there
        const char* output; // a part of stdout
    };
    // The peak a waited child reports starts from the test's own (the child begins as a copy of it), so each run
    // is held to the peak of the small file's plus a bound, far below any file's size.
    const std::vector<Case> cases = {
        {small, 0, "", "\"kept\""},
        {"/dev/zero", 1, "not a regular file", ""},
        {padded, 1, "its header describes 20480; the bytes behind are not read", "\"kept\""},
        {empty, 0, "", "records:      0"},
    };
    const std::string output = pathOf("recover.out");
    const std::string errors = pathOf("recover.err");
    long smallPeak = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t pid = startProgram({"--recover", c.path}, out, err);
        close(out);
        close(err);
        ASSERT_GT(pid, 0);
        int status = 0;
        rusage usage{};
        // wait4 and not waitFor(), because it also reports the resources used by this one child.
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        // Zero means that nothing has been measured yet, so only the first run sets the base.
        smallPeak = smallPeak == 0 ? usage.ru_maxrss : smallPeak;
        // Linux gives ru_maxrss in KiB, so 64 << 10 is a margin of 64 MiB, while a program that
        // read a sparse file whole would need 10 GiB.
        EXPECT_LT(usage.ru_maxrss, smallPeak + (64 << 10)) << "KiB at the peak";
        const std::string said = contentsOf(errors);
        // An empty expectation is strict here and demands that standard error is empty. For
        // standard output just below, an empty text is found in anything and checks nothing.
        EXPECT_TRUE(c.error.empty() ? said.empty() : said.find(c.error) != std::string::npos) << said;
        EXPECT_NE(contentsOf(output).find(c.output), std::string::npos) << contentsOf(output);
    }
}

// FILE --recover RECORDER: the parts the log service appended, then the recorder's parts that follow them, one
// log with no record twice and no gap but the records neither holds (9 to 11 here), whether the log ends at a part,
// inside one (the service died while it appended) or holds everything the recorder does.
TEST_F(DumpCli, RecoverBehindALogReadsBothAsOneLog)
{
    // Builds one part: a time-sync record that announces the number `first`, then `count` messages
    // whose texts repeat their numbers, so r4 is record 4. The texts make a record that is missing
    // or shown twice visible at once.
    const auto part = [](uint64_t time, uint32_t first, uint32_t count) {
        PartBuilder builder;
        builder.timeSync(kUpper + time, first);
        for (uint32_t i = 0; i < count; ++i) {
            builder.record(XDIAG_RECORD_MESSAGE, uint32_t(time) + i, 101, 1, bytes_of("r" + std::to_string(first + i)));
        }
        return builder.bytes();
    };
    const std::vector<uint8_t> a = part(1000, 1, 3);
    const std::vector<uint8_t> b = part(2000, 4, 3);
    const std::vector<uint8_t> c = part(3000, 7, 2);
    const std::vector<uint8_t> d = part(4000, 12, 1);
    // The parts lie in the recorder in the order c, b, d, which is not the order of their numbers,
    // so the reader has to sort them. Part a is only in the log.
    const std::string recorder = file("joined.xrc", xdiag_test::recorder_file({c, b, d}, 1024));
    const std::vector<uint8_t> block = system_info_block(kDocument);
    std::vector<uint8_t> cutInB = joined(a, b);
    // Part b begins with a time-sync record of 16 bytes, so 30 bytes reach 14 bytes into its first
    // message. The log thus holds the beginning of b but none of its messages, and r4 to r6 have
    // to come from the recorder.
    cutInB.resize(a.size() + 30);
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> logs = {
        {"ends_at_a_part", joined(a, b)},
        {"ends_inside_a_part", cutInB},
        {"holds_everything", joined(joined(joined(a, b), c), d)},
        {"holds_the_first_part", a},
    };
    const std::vector<std::string> expected = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r12"};
    for (const auto& [name, body] : logs) {
        SCOPED_TRACE(name);
        const std::string log = file(std::string(name) + ".trc", trc1_file(joined(block, body)));
        ASSERT_EQ(run({log, "--recover", recorder, "--json"}), 0) << err_;
        std::vector<std::string> texts;
        uint64_t lost = 0;
        std::istringstream lines(out_);
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json record = nlohmann::json::parse(line);
            if (record["kind"] == "message") {
                texts.push_back(record["text"]);
            }
            lost += record.value("lost", uint64_t(0));
        }
        EXPECT_EQ(texts, expected);
        // Record 8 is followed by 12, so 9, 10 and 11 are lost. The sum would be larger if the
        // border between log and recorder were taken for a gap.
        EXPECT_EQ(lost, 3u);
        EXPECT_EQ(err_, "");
        // Time zero is tick 1000 in the log, so 1.5 s is tick 2500. Part b at tick 2000 lies
        // before it; the two records of c and the one of d remain, which makes 3. The times of the
        // recorder are thus counted from the start of the log.
        ASSERT_EQ(run({log, "--recover", recorder, "--stats", "--json", "--since", "1.5"}), 0) << err_;
        EXPECT_EQ(nlohmann::json::parse(out_)["records"], 3);
    }
    // A record of the recorder is named by its offset there.
    const std::string log = file("first.trc", trc1_file(joined(block, a)));
    ASSERT_EQ(run({log, "--recover", recorder, "--json", "--grep", "r7"}), 0) << err_;
    // Part c is the first one stored in the recorder, and r7 follows its 16-byte time-sync record.
    // Only the first line is parsed, since the loss in front of r12 is shown by any query whose
    // window holds it.
    EXPECT_EQ(nlohmann::json::parse(out_.substr(0, out_.find('\n')))["offset"], XDIAG_RECORDER_PARTS_OFFSET + 16);
}

// Output that cannot be written is a failure the program names; a reader that went away (`| head`) ends it
// quietly, killed by SIGPIPE as `cat` is, or with status 1 where SIGPIPE is ignored.
TEST_F(DumpCli, FailedOutputIsNamedAndAClosedPipeEndsQuietly)
{
    const std::string log = file("small.trc", smallLog());
    // Output beyond the sinks' buffer is written while the log is still read, and the read goes on after it.
    PartBuilder many;
    many.timeSync(kUpper, 1);
    for (uint32_t i = 0; i < 4000; ++i) {
        many.record(XDIAG_RECORD_MESSAGE, i, 101, 1, bytes_of("a message long enough to fill the buffer soon"));
    }
    const std::string large = file("large.trc", trc1_file(joined(system_info_block(kDocument), many.bytes())));
    const std::string errors = pathOf("output.err");
    // The list covers each kind of output at least once. --follow must end when its output fails
    // and not go on waiting for more of the log, and the two runs on the large log fail while
    // there are still records to read.
    const std::vector<std::vector<std::string>> modes = {
        {log}, {"--json", log}, {"--stats", log}, {"--stats", "--json", log}, {"--info", log},
        {"--follow", log}, {"--help"}, {large}, {"--json", large}};
    for (const std::vector<std::string>& arguments : modes) {
        const std::string what = arguments.front();
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // On Linux this device accepts an open and fails each write with "No space left on
        // device", which is the text expected from the program.
        const int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        const pid_t pid = startProgram(arguments, full, err);
        close(full);
        close(err);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitFor(pid), 1) << what;
        EXPECT_EQ(contentsOf(errors), "xdiag-dump: cannot write the output: No space left on device\n") << what;

        for (const bool ignorePipe : {false, true}) {
            int pipeEnds[2];
            ASSERT_EQ(pipe(pipeEnds), 0);
            // The read end is closed before the program starts. This way the first write already
            // finds no reader, and the child does not inherit a read end that would keep the pipe
            // open.
            close(pipeEnds[0]);
            const int quiet = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const pid_t reader = startProgram(arguments, pipeEnds[1], quiet, ignorePipe);
            close(pipeEnds[1]);
            close(quiet);
            ASSERT_GT(reader, 0);
            // With the default action the signal ends the program, which waitFor() reports as 128
            // + SIGPIPE. When it is ignored, the write fails instead and the program ends with 1.
            // Standard error has to stay empty both times, unlike with the full device.
            EXPECT_EQ(waitFor(reader), ignorePipe ? 1 : 128 + SIGPIPE) << what;
            EXPECT_EQ(contentsOf(errors), "") << what;
        }
    }
}

TEST_F(DumpCli, ProgressGoesToStderrOnlyWhenAskedFor)
{
    PartBuilder parts;
    parts.timeSync(kUpper, 1);
    // The records must number more than 65,536, or the first report would not come.
    for (uint32_t i = 0; i < 70000; ++i) {
        parts.record(XDIAG_RECORD_MESSAGE, i, 101, 1, bytes_of("m"));
    }
    const std::string path = file("many.bin", parts.bytes());
    for (const bool progress : {true, false}) {
        xdiag_dump::DumpEnvironment environment;
        // The environment holds a pointer to the loop variable, which outlives the run.
        environment.progress = &progress;
        std::ostringstream out;
        std::ostringstream err;
        const char* argv[] = {"xdiag-dump", "--raw", "--stats", path.c_str()};
        EXPECT_EQ(xdiag_dump::runDump(4, argv, out, err, environment), 0);
        if (progress) {
            // The first report comes at 65,536 records, of about all of them: the file's size is known.
            EXPECT_EQ(err.str().rfind("\r65,536 records of about 70,", 0), 0u) << err.str();
            EXPECT_NE(err.str().find(" records/s"), std::string::npos) << err.str();
            // The last four characters are a carriage return and the three of the terminal
            // sequence that clears to the end of the line, so nothing of the progress stays in
            // front of what is printed next.
            EXPECT_EQ(err.str().substr(err.str().size() - 4), "\r\033[K") << "the line is cleared at the end";
        } else {
            EXPECT_EQ(err.str(), "");
        }
        EXPECT_NE(out.str().find("records:      70,000"), std::string::npos) << out.str();
    }
}

TEST_F(DumpCli, RawPartsWithAndWithoutTheDocument)
{
    PartBuilder parts = smallParts();
    const std::string partsPath = file("parts.bin", parts.bytes());
    const std::string text = kDocument;
    // With the document given separately, raw parts have to print exactly what the complete log
    // prints, header included.
    EXPECT_EQ(run({"--raw", "--sysinfo", file("info.json", std::vector<uint8_t>(text.begin(), text.end())),
                   partsPath}),
              0);
    EXPECT_EQ(out_, kSmallLogText);

    EXPECT_EQ(run({"--raw", partsPath}), 0);
    EXPECT_EQ(out_.substr(0, out_.find('\n') + 1),
              "system info:  none; threads and channels are shown by id, times in counter ticks\n");
    // Without a clock rate the time is the difference in ticks, 1250 - 1000 = 250, in the same
    // column and format as seconds.
    EXPECT_NE(out_.find("  250.000000  102         #40                 operation op=0x00000101"), std::string::npos)
        << out_;
}

TEST_F(DumpCli, RawRecordsHoldingATextShowTheText)
{
    PartBuilder parts;
    parts.timeSync(kUpper, 1);
    // The same type three times, so the payload alone decides how it is shown. A single text with
    // its closing zero is printed as text. Bytes 1, 2 and 3 are not printable, so the second is
    // shown as words. The third holds two texts with a zero between them and is shown as words
    // too.
    parts.record(0xc1, 0, 101, 1, bytes_of("written by xdiag_traceRecordWithText"));
    parts.record(0xc1, 0, 101, 1, joined({1, 2, 3}, bytes_of("ab")));
    parts.record(0xc1, 0, 101, 1, joined(bytes_of("two"), bytes_of("texts")));
    EXPECT_EQ(run({"--raw", file("text.bin", parts.bytes())}), 0) << err_;
    // Four bytes make a word with the low byte first: 1, 2, 3 and 'a' give 0x61030201. Bytes that
    // do not fill a word follow after a plus sign in the order stored, here 'b' and the closing
    // zero as 6200.
    EXPECT_EQ(recordLines(out_), (std::vector<std::string>{
                                     "    0.000000  -           -                   time-sync seq=1",
                                     "    0.000000  101         #1                  0x00c1    \"written by "
                                     "xdiag_traceRecordWithText\"",
                                     "    0.000000  101         #1                  0x00c1    0x61030201 +6200",
                                     "    0.000000  101         #1                  0x00c1    0x006f7774 0x74786574 "
                                     "+7300",
                                 }));
    EXPECT_EQ(run({"--raw", "--kind", "text", "--json", file("text.bin", parts.bytes())}), 0) << err_;
    // The parse accepts one JSON value and throws on a second line, so --kind text has to select
    // only the record that is shown as text, although the three have the same type.
    EXPECT_EQ(nlohmann::json::parse(out_)["text"], "written by xdiag_traceRecordWithText");
}

TEST_F(DumpCli, HeaderTellsOfRecordsNumberedBeforeTheLog)
{
    PartBuilder parts;
    parts.timeSync(kUpper, 61);
    parts.record(XDIAG_RECORD_MESSAGE, 0, 101, 1, bytes_of("late"));
    EXPECT_EQ(run({"--raw", file("late.bin", parts.bytes())}), 0);
    // A log that begins at number 61 is not missing anything it ever held. The 60 earlier records
    // are mentioned in brackets and not added to the lost ones.
    EXPECT_NE(out_.find("records:      1 from #61, 1 time-sync read; 2 shown\n"
                        "records lost: 0 (60 records before #61 not in this log)\n"),
              std::string::npos)
        << out_;
}

// A record that does not frame hides only its own part: decoding resumes at the time-sync record that opens the
// next part, the skipped bytes are named, the records between count as lost, and the exit code says it.
TEST_F(DumpCli, DecodingResumesAtThePartBehindADamagedRecord)
{
    PartBuilder parts = smallParts();
    const size_t body = XDIAG_LOG_DATA_OFFSET + system_info_block(kDocument).size();
    // 16 bytes of the time-sync record plus 24 of the message make 40.
    const size_t damaged = 40; // the operation record at 0.25 s, behind a time-sync record and "started"
    size_t nextPart = damaged;  // the time-sync record at 2 s
    // Looks for the word that opens a time-sync record, in steps of 4 because records are aligned
    // to words. The search has no end test of its own and relies on smallParts() having a second
    // part.
    while (std::vector<uint8_t>(parts.bytes().begin() + long(nextPart), parts.bytes().begin() + long(nextPart) + 4) !=
           words_of({XDIAG_TIMESYNC_WORD})) {
        nextPart += 4;
    }
    // The first word of a record holds the type in its upper half and the size in its lower one. A
    // size of 4 is less than the header itself, so the start of the next record cannot be worked
    // out from it.
    xdiag_test::put32(parts.bytes(), damaged, (uint32_t(XDIAG_RECORD_OPERATION) << 16) | 4);
    const std::string path = file("damaged.trc", trc1_file(joined(system_info_block(kDocument), parts.bytes())));
    EXPECT_EQ(run({path}), 1);
    // The loss grows from 2 to 7: record 2 is the next one due after "started", and the following
    // part announces 9. Five of the 7 are the records skipped with the damage, the other two were
    // already missing.
    EXPECT_EQ(recordLines(out_), (std::vector<std::string>{
                                     "    0.000000  -           -                   time-sync seq=1",
                                     "    0.000000  main        acq/cycle           message   \"started\"",
                                     "    2.000000  -           -                   time-sync seq=9 lost=7",
                                     "    2.000000  103         #77                 0x00c0    0x00000001 0x00000002 "
                                     "0x00000003",
                                     "    2.500000  main        acq/cycle           message   \"tab\\there\" 0x1234[0102]",
                                 }));
    EXPECT_EQ(err_, "xdiag-dump: " + path + ": offset " + std::to_string(body + damaged) +
                        ": record of type 0x00ac has size 4, below the 12 bytes of its header; the bytes up to offset " +
                        std::to_string(body + nextPart) +
                        " are skipped, and decoding resumes at the part that begins there\n");

    // No part behind the damage: the log ends there.
    PartBuilder one;
    one.timeSync(kUpper, 1);
    one.record(XDIAG_RECORD_MESSAGE, 10, 101, 1, bytes_of("kept"));
    // A message with size 4 again, this time followed by the time-sync word with nothing but zeros
    // behind it. The word alone must not pass for the start of a part, so decoding stops at the
    // damage, and the time-sync record and "kept" are the two lines shown.
    one.raw(words_of({0x00b00004, 0, 0, 0, XDIAG_TIMESYNC_WORD, 0, 0, 0}));
    EXPECT_EQ(run({file("last.trc", trc1_file(joined(system_info_block(kDocument), one.bytes())))}), 1);
    EXPECT_EQ(recordLines(out_).size(), 2u);
    EXPECT_NE(err_.find("no part begins behind it, decoding stops here"), std::string::npos) << err_;
}

TEST_F(DumpCli, DamagedFileShowsWhatItCanAndFailsWithTheOffset)
{
    std::vector<uint8_t> log = smallLog();
    log.resize(log.size() - 6); // inside the last message's field list
    const std::string path = file("cut.trc", log);
    EXPECT_EQ(run({path}), 1);
    std::string expected = kSmallLogText;
    expected = expected.substr(0, expected.rfind("    2.500000")) +
               "\nrecords:      7 from #1, 2 time-sync read; 9 shown\nrecords lost: 2, of unknown thread and channel\n";
    EXPECT_EQ(out_, expected);
    // The last record is 40 bytes long and 6 were cut off. Its offset is therefore the full size
    // less 40, and the message speaks of the 34 bytes that remain.
    const uint64_t recordAt = XDIAG_LOG_DATA_OFFSET + system_info_block(kDocument).size() + smallParts().size() - 40;
    EXPECT_EQ(err_, "xdiag-dump: " + path + ": offset " + std::to_string(recordAt) +
                        ": the log ends inside a part: still being written, or cut (its last 34 bytes begin a record "
                        "of type 0x00b0, cut inside a field of type 0x1234 and length 2)\n");
}

TEST_F(DumpCli, FilesThatAreNoLogsFailWithAMessage)
{
    // Without the closing zero the file is just the text, and its first four bytes, 68 65 6c 6c,
    // are the "hell" that the message quotes in place of the magic.
    EXPECT_EQ(run({file("text.trc", bytes_of("hello world", false))}), 1);
    EXPECT_EQ(err_, "xdiag-dump: " + directory_ +
                        "text.trc: offset 0: bad magic 68 65 6c 6c, expected \"TRC1\": not a log file\n");

    EXPECT_EQ(run({directory_ + "missing.trc"}), 1);
    EXPECT_EQ(err_, "xdiag-dump: cannot read " + directory_ + "missing.trc: No such file or directory\n");
    EXPECT_EQ(out_, "");

    // An output that cannot be created gives 1 like an input that cannot be read; 2 is kept for
    // wrong arguments.
    EXPECT_EQ(run({"--chrome", "/nonexistent-dir/out.json", file("small.trc", smallLog())}), 1);
    EXPECT_EQ(err_, "xdiag-dump: cannot write /nonexistent-dir/out.json\n");
}

// Inputs that are no logs at all, each with a diagnostic and exit 1 in bounded time and memory.
TEST_F(DumpCli, BadInputsGetADiagnosticAndExitOne)
{
    // 100,000 nested arrays would exhaust the stack of a parser that calls itself for each level.
    // The limit of 64 levels has to stop it first, both for a document inside a log and for one
    // given with --sysinfo.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::string deepLog = file("deep.trc", trc1_file(system_info_block(deep)));
    const std::string deepInfo = file("deep.json", xdiag_test::bytes_of(deep, false));
    std::vector<uint8_t> hugeBlock = system_info_block(kDocument);
    // The length of the block is stored at its byte 4. 0xfffffff0 is the 4294967280 of the
    // message, far more than the file holds, and must be refused before memory is reserved for it.
    xdiag_test::put32(hugeBlock, 4, 0xfffffff0u);
    const std::string parts = file("parts.bin", smallParts().bytes());
    struct Case {
        std::vector<std::string> arguments;
        std::string diagnostic;
    };
    // /dev/zero never ends, so these cases finish only if the start of the input is checked before
    // the rest is read, and if a document is read no further than its limit.
    const std::vector<Case> cases = {
        {{::testing::TempDir()}, "cannot read " + ::testing::TempDir() + ": is a directory"},
        {{"/dev/zero"}, "/dev/zero: offset 0: bad magic 00 00 00 00, expected \"TRC1\": not a log file"},
        {{"--info", "/dev/zero"}, "bad magic 00 00 00 00"},
        {{"--stats", "/dev/zero"}, "bad magic 00 00 00 00"},
        {{"--raw", "/dev/zero"}, "/dev/zero: offset 0: record of type 0x0000 has size 0, below the 12 bytes"},
        {{"--raw", "--sysinfo", ::testing::TempDir(), parts}, "is a directory"},
        {{"--raw", "--sysinfo", "/dev/zero", parts}, "larger than the 1 MiB a document may have"},
        {{"--info", deepLog}, "the system-information document nests deeper than 64 levels"},
        {{"--raw", "--sysinfo", deepInfo, parts}, "nests deeper than 64 levels"},
        {{"--stats", file("huge.trc", trc1_file(hugeBlock))}, "system-information block length 4294967280 is more than"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) {
            shown += argument + " ";
        }
        EXPECT_EQ(run(c.arguments), 1) << shown << err_;
        EXPECT_NE(err_.find(c.diagnostic), std::string::npos) << shown << err_;
        // Bounds the output by the one text that may be shown whole, the deep document, plus 4096
        // bytes for the rest.
        EXPECT_LE(out_.size(), deep.size() + 4096) << shown;
    }
    // The deep document is shown as stored, once.
    EXPECT_EQ(run({"--info", deepLog}), 1);
    // The document is too deep to be indented, so it is printed unchanged with a line end, and the
    // exit code still tells of the problem.
    EXPECT_EQ(out_, deep + "\n");
}

TEST_F(DumpCli, UsageErrorsExitWithTwo)
{
    const std::string log = file("small.trc", smallLog());
    // The cases are a missing file, an unknown option, output modes that exclude each other,
    // options that need another one (--sysinfo without --raw, --span without a mode that shows
    // spans), a second file for --raw, times that do not exist, an option without its value and a
    // span without its closing code.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", log},
        {"--json", "--info", log},
        {"--json", "--chrome", "out.json", log},
        {"--sysinfo", "info.json", log},
        {"--raw", log, log},
        {"--write", "out.trc", "--json", log},
        {"--utc", "--local", log},
        {"--since", "25:00", log},
        {"--until", "2026-13-01T00:00Z", log},
        {"--chrome"},
        {"--perfetto", "out.perfetto-trace", "--chrome", "out.json", log},
        {"--perfetto", "out.perfetto-trace", "--stats", log},
        {"--span", "0x101", "--stats", log},
        {"--span", "0x101:0x102", log},
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::string shown;
        for (const std::string& argument : arguments) {
            shown += argument + " ";
        }
        EXPECT_EQ(run(arguments), 2) << shown;
        // A refused call prints nothing on standard output, so a script that reads it does not
        // take the usage text for data.
        EXPECT_EQ(out_, "") << shown;
        EXPECT_EQ(err_.rfind("xdiag-dump: ", 0), 0u) << shown << err_;
        EXPECT_NE(err_.find("Run with --help for more information."), std::string::npos) << shown << err_;
    }
}

TEST_F(DumpCli, HelpAndVersionGoToStandardOutput)
{
    EXPECT_EQ(run({"--help"}), 0);
    // Help that was asked for is output and not an error, so it goes to standard output with exit
    // code 0.
    EXPECT_EQ(err_, "");
    EXPECT_NE(out_.find("Usage: xdiag-dump [OPTIONS] [FILE...]"), std::string::npos) << out_;
    for (const char* option : {"--raw", "--sysinfo", "--info", "--json", "--chrome", "--stats", "--channel", "--thread",
                               "--kind", "--since", "--until", "--grep", "--follow", "--recover", "--regex", "--ignore-case"}) {
        EXPECT_NE(out_.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(out_, "xdiag-dump " + std::to_string(XDIAG_VERSION_MAJOR) + "." +
                        std::to_string(XDIAG_VERSION_MINOR) + "." + std::to_string(XDIAG_VERSION_PATCH) + "\n");
}

// The printers on every decodable prefix of damaged logs: whatever the reader hands them, they print.
TEST(DumpPrinters, HandleWhateverADamagedLogDecodesTo)
{
    const std::vector<uint8_t> log = smallLog();
    // A xorshift generator with a fixed start value: each run of the test damages the same bits,
    // so a failing round can be repeated. The state must not be 0, which the three shifts would
    // map to 0 again.
    uint32_t random = 0x9e3779b9u;
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> file = log;
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        // Flips one bit per round in a fresh copy. The position is taken from behind the log's
        // fixed header, so the damage hits the document block or the records. The top three bits
        // of the number, 0 to 7, choose the bit within the byte.
        file[XDIAG_LOG_DATA_OFFSET + random % (file.size() - XDIAG_LOG_DATA_OFFSET)] ^= uint8_t(1u << (random >> 29));
        const xdiag_reader::Log decoded = xdiag_reader::readLogFile(file.data(), file.size());
        std::ostringstream out;
        // The same decoded log goes through the four printers in turn. The document may be damaged
        // as well, so names, clock rate and fields can be missing or odd; the test asks only that
        // the printers return and that something was written.
        xdiag_dump::printText(decoded, out);
        xdiag_dump::printJsonLines(decoded, out);
        xdiag_dump::printChrome(decoded, out);
        xdiag_dump::printInfo(decoded, out);
        EXPECT_FALSE(out.str().empty());
    }
}

// ---- The program as a shell runs it -------------------------------------------------------------------------------

TEST_F(DumpCli, TheProgramExitsWithTheDocumentedCodes)
{
    // The quotes keep a path with spaces as one word for the shell.
    const std::string program = std::string("'") + XDIAG_DUMP_PROGRAM + "'";
    std::vector<uint8_t> cut = smallLog();
    // The same cut as in the tests above, 6 bytes off the last record, here to see that the exit
    // code 1 also arrives through the real program.
    cut.resize(cut.size() - 6);
    EXPECT_EQ(shellExitCode(program + " '" + file("small.trc", smallLog()) + "'"), 0);
    EXPECT_EQ(shellExitCode(program + " '" + file("cut.trc", cut) + "'"), 1);
    EXPECT_EQ(shellExitCode(program + " --bogus"), 2);
    EXPECT_EQ(shellExitCode(program + " --help"), 0);
}

} // namespace
