// Trace init file: the command letters and the blank rule, line ends and long lines, size lines before and after
// the first initialisation, messages, the written file byte for byte and its round trip, and stream failures.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "record_walker.h"
#include "xdiag.h"

namespace {

// The tests look straight into the library's global state, which outlives a single test body, so a
// test that depends on a starting state has to set it up or assert it.
xdiag_trace_system& sys() { return __xdiag_trace_system; }

// A null second argument passes no memory of the caller's; one writer test passes its own array
// instead.
void init_library(uint64_t size = 8192) { ASSERT_EQ(xdiag_trace_init(size, nullptr), 0); }

// Runs the reader over a text held in a memory stream and hands back its status. The stream is
// closed whether reading succeeded or not.
int32_t process(const std::string& text)
{
    xstd_stream* input = nullptr;
    EXPECT_EQ(xstd_memoryStream_newFromBytes(&input, text.data(), text.size()), 0);
    const int32_t status = xdiag_trace_processTraceInitFile(input);
    xstd_stream_close(input);
    return status;
}

// Status and text travel together so that failure tests can also check what had been written
// before the error.
struct Saved {
    int32_t status;
    std::string text;
};

Saved save()
{
    xstd_stream* output = nullptr;
    EXPECT_EQ(xstd_memoryStream_new(&output), 0);
    Saved saved{xdiag_trace_saveTraceInitFile(output), {}};
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(xstd_memoryStream_getBytes(output, &bytes, &size), 0);
    // Copied while the stream is open, since the bytes are reached through a pointer obtained from
    // it.
    saved.text.assign(reinterpret_cast<const char*>(bytes), size);
    xstd_stream_close(output);
    return saved;
}

uint64_t total_size()
{
    uint64_t total = 0;
    EXPECT_EQ(xdiag_trace_getBufferSize(&total), 0);
    return total;
}

using Switches = std::vector<std::pair<std::string, int32_t>>;

// A snapshot in registration order; changed_since() compares two of them index by index.
Switches switches()
{
    Switches result;
    for (int32_t i = 0; i < sys().channelCount; ++i) {
        result.emplace_back(sys().channels[i]->name, sys().channels[i]->enabled);
    }
    return result;
}

// The channels whose switch word differs from `before`, with their new values.
Switches changed_since(const Switches& before)
{
    const Switches now = switches();
    Switches result;
    for (size_t i = 0; i < now.size(); ++i) {
        // An index beyond the old snapshot is a channel registered since then, and it counts as
        // changed.
        if (i >= before.size() || now[i].second != before[i].second) {
            result.push_back(now[i]);
        }
    }
    return result;
}

// Joins the records of all drained parts and drops the library's own, so that tests can count just
// what they caused. Draining consumes the records, so a second call does not return them again.
std::vector<xdiag_test::Record> drained_records()
{
    std::vector<xdiag_test::Record> records;
    for (const auto& part : xdiag_test::drain_all()) {
        for (const auto& record : xdiag_test::without_library_records(xdiag_test::walk_part(part.data(), part.size()))) {
            records.push_back(record);
        }
    }
    return records;
}

// The channel lines expected straight after initialisation. Channels that are off get no line, and
// os/critical has the S letter because it starts out marked.
const std::string kBuiltinFile = "#S os/critical\r\n#E os/console\r\n#E script/exceptions\r\n#E script/console\r\n"
                                 "#E test/run\r\n#E test/output\r\n#E test/details\r\n#E test/timing\r\n";

// The expected list holds just the channels whose value changes, so an empty one means the line
// had no effect.
struct LineCase {
    std::string text;
    Switches expected;
};

TEST(InitFileRead, CommandLettersAndTheBlankRule)
{
    init_library();
    const int32_t marked = XDIAG_CHANNEL_ON_MARKED;
    // One blank after the letter is optional: "#E acq/cycle" and "#Eacq/cycle" do the same. A
    // second blank, a tab or a trailing blank makes the line match no channel. A carriage return
    // ends the command, so text after it on the same line is dropped, even if it looks like
    // another command.
    const std::vector<LineCase> cases = {
        {"#E acq/cycle", {{"acq/cycle", 1}}},
        {"#Eacq/cycle", {{"acq/cycle", 1}}},
        {"#S acq/focus", {{"acq/focus", marked}}},
        {"#Sacq/focus", {{"acq/focus", marked}}},
        {"#D os/console", {{"os/console", 0}}},
        {"#Dos/console", {{"os/console", 0}}},
        {"#E  acq/cycle", {}},
        {"#E acq/cycle ", {}},
        {"#E\tacq/cycle", {}},
        {"#e acq/cycle", {}},
        {"#X acq/cycle", {}},
        {"E acq/cycle", {}},
        {" #E acq/cycle", {}},
        {"#", {}},
        {"#E", {}},
        {"#E ", {}},
        {"#D os/critical", {}},
        {"#E acq/cycle\r#E acq/focus", {{"acq/cycle", 1}}},
        {"#E acq/cycle\rjunk", {{"acq/cycle", 1}}},
        {"#E comm/http/*", {{"comm/http/server", 1}, {"comm/http/handleRequest", 1}, {"comm/http/serverDetails", 1},
                            {"comm/http/client", 1}, {"comm/http/clientDetails", 1}, {"comm/http/internal", 1},
                            {"comm/http/tcp", 1}}},
    };
    for (const LineCase& c : cases) {
        const Switches before = switches();
        // Lines without effect are not errors: the status must be non-negative for them too.
        EXPECT_GE(process(c.text + "\n"), 0) << c.text;
        EXPECT_EQ(changed_since(before), c.expected) << c.text;
        // Puts the old values back before the next case. Otherwise "#Eacq/cycle" would find the
        // channel already at 1 from the case before and show no change.
        for (const auto& entry : before) {
            xdiag_trace_channel* channel = nullptr;
            ASSERT_EQ(xdiag_trace_getChannelByName(entry.first.c_str(), &channel), 0);
            channel->enabled = entry.second;
        }
    }
}

TEST(InitFileRead, PrefixLinesSwitchWholeGroups)
{
    init_library();
    EXPECT_GE(process("#S comm/*\r\n"), 0);
    int comm = 0;
    for (const auto& entry : switches()) {
        if (entry.first.compare(0, 5, "comm/") == 0) {
            ++comm;
            EXPECT_EQ(entry.second, XDIAG_CHANNEL_ON_MARKED) << entry.first;
        }
    }
    // The count keeps the loop from passing on too few matches.
    EXPECT_EQ(comm, 33);

    EXPECT_GE(process("#D *\r\n"), 0);
    for (const auto& entry : switches()) {
        // "#D *" leaves os/critical marked, just as naming it in a D line does.
        EXPECT_EQ(entry.second, entry.first == "os/critical" ? XDIAG_CHANNEL_ON_MARKED : 0) << entry.first;
    }
}

TEST(InitFileRead, SizeLines)
{
    init_library();
    struct Case {
        const char* line;
        // Zero stands for a line that is ignored, which leaves the 8192 bytes set before each
        // case.
        uint64_t total;
    };
    // The number counts KiB, so 4096 gives 4194304 bytes. The accepted range runs from 1 to
    // 131072. Leading blanks and a plus sign are allowed, and reading stops at the first
    // non-digit, so "16k" means 16.
    for (const Case& c : {Case{"#B 4096", 4096u * 1024}, Case{"#B 0", 0}, Case{"#B 131073", 0}, Case{"#B -5", 0},
                          Case{"#B abc", 0}, Case{"#B", 0}, Case{"#B 99999999999999999999", 0},
                          Case{"#B4096", 4096u * 1024}, Case{"#B  16", 16u * 1024}, Case{"#B +16", 16u * 1024},
                          Case{"#B 16k", 16u * 1024}, Case{"#B 1", 1024}, Case{"#B 131072", 131072u * 1024}}) {
        // Back to a known size, because the case before may have changed it.
        ASSERT_EQ(xdiag_trace_init(8192, nullptr), 0);
        EXPECT_GE(process(std::string(c.line) + "\r\n"), 0) << c.line;
        EXPECT_EQ(total_size(), c.total != 0 ? c.total : 8192u) << c.line;
    }
}

// A run of size lines, with only ignored lines between them, ends where applying every line would: the final
// size, and a fresh buffer (the record written before is lost) exactly when some line of the run asked for
// another size than the buffer had at that moment.
TEST(InitFileRead, ConsecutiveSizeLinesEndWhereEveryLineWouldEnd)
{
    init_library();
    struct Case {
        const char* file;
        uint64_t total;
        // Whether the record written before reading is expected to be lost.
        bool rebuilt;
    };
    // "#B 16" then "#B 8" goes from 8192 to 16384 and back: the size ends unchanged but the record
    // is gone. "#B 0" then "#B 8" asks for no other size, so the record stays.
    for (const Case& c : {Case{"#B 16\n#B 8\n", 8192, true}, Case{"#B 8\n#B 8\n", 8192, false},
                          Case{"#B 8\n#B 16\n", 16384, true}, Case{"#B 16\n#B 16\n#B 8\n#B 8\n", 8192, true},
                          Case{"#B 16\n; a comment\n#B 0\n#X\n#B 8\n", 8192, true},
                          Case{"#B 16\n#B 200000\n#B 16\n", 16384, true}, Case{"#B 0\n#B 8\n", 8192, false},
                          Case{"#B 16\n#E acq/cycle\n#B 8\n", 8192, true}}) {
        ASSERT_EQ(xdiag_trace_init(8192, nullptr), 0);
        // Empties the buffer, so that what is found later can only be the record written next.
        drained_records();
        // The call does not depend on the channel's switch: acq/cycle is off in the first cases,
        // yet its record is expected wherever the buffer is kept.
        xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, "before");
        EXPECT_GE(process(c.file), 0) << c.file;
        EXPECT_EQ(total_size(), c.total) << c.file;
        EXPECT_EQ(drained_records().empty(), c.rebuilt) << c.file;
    }
}

// However many size lines a run holds, it costs at most two buffer builds: with every allocation after the
// second refused, a run of alternating sizes still ends with the final size in place.
TEST(InitFileRead, ARunOfSizeLinesBuildsTheBufferAtMostTwice)
{
    init_library();
    // One hundred lines alternate between 16 and 32 KiB, so building once per line would run into
    // the refused allocations. The E line added below ends the run and shows that reading
    // continues after it.
    std::string file;
    for (int i = 0; i < 50; ++i) {
        file += "#B 16\n#B 32\n";
    }
    // Lets two allocations through and refuses up to a thousand after them.
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 2, 1000, XSYS_E_NOMEMORY), 0);
    EXPECT_GE(process(file + "#E acq/cycle\n"), 0);
    xsys_fault_clear();
    EXPECT_EQ(total_size(), 32u * 1024);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 1);
}

TEST(InitFileRead, SizeLineBeforeTheFirstInitialisationPerformsIt)
{
    // Holds just where the library has not been initialised yet; no test in this file shuts it
    // down again.
    ASSERT_EQ(sys().initialized, 0);
    // Order decides here: the first line meets an empty channel table, the size line then
    // registers the built-in channels, and the last line finds its channel.
    EXPECT_GE(process("#E acq/cycle\n#B 64\n#E acq/focus\n"), 0);
    EXPECT_EQ(sys().initialized, 1);
    EXPECT_EQ(sys().channelCount, 101);
    EXPECT_EQ(total_size(), 64u * 1024);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 0) << "no channel was registered when this line was read";
    EXPECT_EQ(xdiag_trAcqFocus.enabled, 1);
}

// A file handed over through a pipe (standard input, a FIFO) is read from its start without a seek.
TEST(InitFileRead, FromAPipe)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string text = "#B 64\n#E acq/cycle\n#S acq/focus\n";
    // The text is small enough for the pipe to take it whole, so this write does not wait for a
    // reader.
    ASSERT_EQ(write(ends[1], text.data(), text.size()), ssize_t(text.size()));
    // With the write end still open, the reader would wait for more data instead of reaching the
    // end of the file.
    close(ends[1]);
    xstd_stream* input = nullptr;
    ASSERT_EQ(xstd_fileStream_open(&input, ("/dev/fd/" + std::to_string(ends[0])).c_str(), "rb"), 0);
    // Opening the /dev/fd path gave the stream a descriptor of its own, so this one is no longer
    // needed.
    close(ends[0]);
    EXPECT_GE(xdiag_trace_processTraceInitFile(input), 0);
    xstd_stream_close(input);
    EXPECT_EQ(total_size(), 64u * 1024);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 1);
    EXPECT_EQ(xdiag_trAcqFocus.enabled, XDIAG_CHANNEL_ON_MARKED);
}

TEST(InitFileRead, WithoutSizeLineNothingIsInitialised)
{
    // Neither line fails for want of a buffer or of registered channels; both pass without effect.
    EXPECT_GE(process("#E acq/cycle\n#M hello\n"), 0);
    EXPECT_EQ(sys().initialized, 0);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 0);
    EXPECT_EQ(xdiag_trOsMessage.enabled, 0);
}

TEST(InitFileRead, MessageLinesRecordOnOsMessageWhateverItsSwitch)
{
    init_library();
    // Off, on and negative. The values 6 and -2 would expose a reader that put back a standard on
    // value instead of the one it found.
    for (int32_t before : {0, 6, -2}) {
        xdiag_trOsMessage.enabled = before;
        EXPECT_GE(process("#M hello, world\r\n#Mtight\n#M\n"), 0);
        EXPECT_EQ(xdiag_trOsMessage.enabled, before);
        const auto records = drained_records();
        ASSERT_EQ(records.size(), 3u) << before;
        const char* texts[] = {"hello, world", "tight", ""};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(records[i].type, XDIAG_RECORD_MESSAGE);
            EXPECT_EQ(records[i].channel, 76u);
            // The record stays unflagged even when the switch was negative.
            EXPECT_FALSE(records[i].flagged);
            EXPECT_EQ(records[i].text(), texts[i]);
            EXPECT_EQ(records[i].fixed.size(), std::strlen(texts[i]) + 1) << "the text carries its NUL";
        }
    }
}

TEST(InitFileRead, LineFeedsAloneAndEmptyLinesBetweenCommands)
{
    init_library();
    EXPECT_GE(process("#E acq/cycle\n\n\n#E acq/focus\n\n#S gui/action"), 0);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 1);
    EXPECT_EQ(xdiag_trAcqFocus.enabled, 1);
    EXPECT_EQ(xdiag_trGuiAction.enabled, XDIAG_CHANNEL_ON_MARKED) << "the last line needs no line feed";
}

TEST(InitFileRead, CommentsAndEmptyLinesChangeNothing)
{
    init_library();
    const Switches before = switches();
    // A command must start in the first column, so the indented E line counts as a comment.
    EXPECT_GE(process("a comment\n\n# a remark\n#\n\r\n   #E acq/cycle\n"), 0);
    EXPECT_GE(process(""), 0);
    EXPECT_TRUE(changed_since(before).empty());
    EXPECT_EQ(total_size(), 8192u);
}

TEST(InitFileRead, TheTailOfALongLineIsNoCommand)
{
    init_library();
    // "#E " and the filler make 79 characters, so "#E acq/focus" starts exactly where the cut
    // falls. A reader that took the rest for a new line would switch that channel on.
    const std::string filler(76, 'x');
    const std::string file = "#E " + filler + "#E acq/focus\n" // cut after 79 characters, the rest dropped
                             "# " + std::string(200, '-') + "\n"
                             "#E acq/cycle\n";
    const Switches before = switches();
    EXPECT_GE(process(file), 0);
    // The last line is still obeyed, so dropping an overlong line stops at its line feed.
    EXPECT_EQ(changed_since(before), (Switches{{"acq/cycle", 1}}));
}

TEST(InitFileRead, ALineOfSeventyNineCharactersIsReadWhole)
{
    init_library();
    const std::string name = "client/" + std::string(69, 'n'); // "#E " and the name: 79 characters
    // The first value is the switch, initially off. The library works on this very object through
    // its address, which is how the check below sees the change.
    xdiag_trace_channel channel{0, 0, 4, 2, 0, name.c_str(), "long"};
    xdiag_trace_channel* entries[] = {&channel};
    ASSERT_EQ(xdiag_trace_registerChannels(1, entries), 0);
    EXPECT_GE(process("#E " + name + "\n"), 0);
    EXPECT_EQ(channel.enabled, 1);
}

TEST(InitFileWrite, RightAfterTheFirstInitialisationByteForByte)
{
    init_library(1030);
    // Sizes are rounded up to whole KiB, so the 1 shows that a request for 1030 bytes gave a
    // buffer of at most 1024.
    EXPECT_EQ(save().text, "#B 1\r\n" + kBuiltinFile);
    // Static, because the trace buffer goes on living in this memory after the call returns.
    alignas(16) static uint8_t memory[5000];
    ASSERT_EQ(xdiag_trace_init(5000, memory), 0); // parts of 1248 bytes: 4992 in all, 5 KiB rounded up
    EXPECT_EQ(save().text, "#B 5\r\n" + kBuiltinFile);
    init_library(8192);
    const Saved saved = save();
    EXPECT_EQ(saved.status, 0);
    EXPECT_EQ(saved.text, "#B 8\r\n" + kBuiltinFile);
}

TEST(InitFileWrite, BeforeTheFirstInitialisationOnlyTheSizeLine)
{
    const Saved saved = save();
    EXPECT_EQ(saved.status, 0);
    // Zero is a size the reader ignores, so reading this file back would not initialise the
    // library either.
    EXPECT_EQ(saved.text, "#B 0\r\n");
}

TEST(InitFileWrite, ReadingTheWrittenFileBackChangesNothing)
{
    init_library(8192);
    // An undrained record and the buffer's address both show whether reading back rebuilt the
    // buffer. "#B 8" asks for the 8192 bytes already there, so both must survive.
    xdiag_traceRecordWithText(&xdiag_trOsMessage, XDIAG_RECORD_MESSAGE, "undrained");
    const uint8_t* base = sys().buffers[0].begin;
    const Switches before = switches();
    const Saved saved = save();
    ASSERT_EQ(saved.status, 0);
    EXPECT_GE(process(saved.text), 0);
    EXPECT_EQ(sys().buffers[0].begin, base);
    EXPECT_TRUE(changed_since(before).empty());
    const auto records = drained_records();
    ASSERT_EQ(records.size(), 1u) << "the buffer was kept";
    EXPECT_EQ(records[0].text(), "undrained");
}

// The size line always states the buffer's true size, so files of larger buffers keep telling readers what the
// buffer was; a size above 128 MiB is beyond what a size line may ask for, so reading it back leaves the buffer.
TEST(InitFileWrite, SizesAbove128MiBAreWrittenTrueAndIgnoredWhenRead)
{
    // 128 MiB plus 1024 bytes is 131073 KiB, one more than a size line may ask for.
    init_library((128u << 20) + 1024);
    const Saved saved = save();
    ASSERT_EQ(saved.status, 0);
    EXPECT_EQ(saved.text.substr(0, saved.text.find('\n') + 1), "#B 131073\r\n");
    // A different current size, so that obeying the large size line would be noticed.
    init_library(8192);
    EXPECT_GE(process(saved.text), 0);
    EXPECT_EQ(total_size(), 8192u);
}

TEST(InitFileWrite, SwitchValuesRoundTripAsOnOrMarked)
{
    init_library(8192);
    // The file keeps the sign but not the value: 5 becomes an E line and reads back as 1, while -3
    // becomes an S line and reads back as the marked value. Zero gets no line at all, not a D
    // line.
    xdiag_trAcqCycle.enabled = 5;
    xdiag_trAcqFocus.enabled = -3;
    xdiag_trOsConsole.enabled = 0;
    const Saved saved = save();
    ASSERT_EQ(saved.status, 0);
    EXPECT_NE(saved.text.find("#E acq/cycle\r\n"), std::string::npos);
    EXPECT_NE(saved.text.find("#S acq/focus\r\n"), std::string::npos);
    EXPECT_EQ(saved.text.find("os/console"), std::string::npos);
    EXPECT_EQ(saved.text.find("#D"), std::string::npos);

    // Both are switched off first, so the values checked next must come from the file.
    xdiag_trAcqCycle.enabled = 0;
    xdiag_trAcqFocus.enabled = 0;
    EXPECT_GE(process(saved.text), 0);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 1);
    EXPECT_EQ(xdiag_trAcqFocus.enabled, XDIAG_CHANNEL_ON_MARKED);
    EXPECT_EQ(xdiag_trOsConsole.enabled, 0) << "a channel the file does not name stays as it is";
}

TEST(InitFileWrite, NamesLongerThanSeventyFourCharactersAreLeftOut)
{
    init_library(8192);
    // Clears the other switches to keep the expected file short; os/critical withstands this and
    // still appears in it.
    ASSERT_EQ(xdiag_trace_enableChannelsByName("*", 0), 0);
    // With "#E " in front and the line end behind, 74 characters make a line of 79.
    const std::string longest = "client/" + std::string(67, 'a'); // 74 characters
    const std::string tooLong = "client/" + std::string(68, 'b');  // 75 characters
    xdiag_trace_channel fits{1, 0, 4, 2, 0, longest.c_str(), "fits"};
    xdiag_trace_channel left{1, 0, 4, 2, 0, tooLong.c_str(), "left out"};
    // A missing name is skipped like one that is too long; the channel after it shows that the
    // list goes on.
    xdiag_trace_channel nameless{1, 0, 4, 2, 0, nullptr, "no name"};
    xdiag_trace_channel after{1, 0, 4, 2, 0, "client/after", "after"};
    xdiag_trace_channel* entries[] = {&fits, &left, &nameless, &after};
    ASSERT_EQ(xdiag_trace_registerChannels(4, entries), 0);
    const Saved saved = save();
    ASSERT_EQ(saved.status, 0);
    EXPECT_EQ(saved.text, "#B 8\r\n#S os/critical\r\n#E " + longest + "\r\n#E client/after\r\n");

    fits.enabled = 0;
    EXPECT_GE(process(saved.text), 0);
    EXPECT_EQ(fits.enabled, 1) << "a 74-character name reads back whole";
}

TEST(InitFileFailure, ReaderSetUpWindowAndReadFailuresAreReturned)
{
    init_library();
    struct Case {
        const char* service;
        int32_t skip;
        bool firstLineApplied;
    };
    // With no read skipped, neither line is applied. With one skipped, the first line has already
    // taken effect when the next read fails, and it is not undone.
    for (const Case& c : {Case{"bufferedStream_new", 0, false}, Case{"bufferedStream_setWindow", 0, false},
                          Case{"stream_read", 0, false}, Case{"stream_read", 1, true}}) {
        xdiag_trAcqCycle.enabled = 0;
        xdiag_trAcqFocus.enabled = 0;
        ASSERT_EQ(xsys_fault_inject(c.service, c.skip, 1, XSYS_E_IO), 0);
        EXPECT_EQ(process("#E acq/cycle\n#E acq/focus\n"), XSYS_E_IO) << c.service << " " << c.skip;
        EXPECT_EQ(xdiag_trAcqCycle.enabled, c.firstLineApplied ? 1 : 0) << c.service << " " << c.skip;
        EXPECT_EQ(xdiag_trAcqFocus.enabled, 0) << c.service << " " << c.skip;
        // Disarms the fault before the next case.
        xsys_fault_clear();
    }
    EXPECT_LT(xdiag_trace_processTraceInitFile(nullptr), 0);
}

TEST(InitFileFailure, WriteFailuresEndTheFileAtOnce)
{
    init_library(8192);
    struct Case {
        int32_t skip;
        std::string written;
    };
    // Each line is one stream write, so skipping three lets the size line and two channel lines
    // through. The single failure then ends the output, although later writes would succeed.
    for (const Case& c : {Case{0, ""}, Case{1, "#B 8\r\n"}, Case{3, "#B 8\r\n#S os/critical\r\n#E os/console\r\n"}}) {
        ASSERT_EQ(xsys_fault_inject("stream_write", c.skip, 1, XSYS_E_IO), 0);
        const Saved saved = save();
        xsys_fault_clear();
        EXPECT_EQ(saved.status, XSYS_E_IO) << c.skip;
        EXPECT_EQ(saved.text, c.written) << c.skip;
    }
}

TEST(InitFileFailure, FailedLockWaitLeavesOnlyTheSizeLine)
{
    init_library(8192);
    // The size line is written before the wait for the lock that guards the channel list, so it is
    // still there when that wait fails.
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
    const Saved saved = save();
    EXPECT_EQ(saved.status, XSYS_E_FAILED);
    EXPECT_EQ(saved.text, "#B 8\r\n");
    // The lock was not left held.
    EXPECT_EQ(xdiag_trace_enableChannelsByName("acq/cycle", 1), 0);
}

} // namespace
