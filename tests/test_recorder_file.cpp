// Recovery of recorder files built byte by byte: parts in stream order whatever their index, each cut at the zero
// word behind its last record, a record cut off by the process's death left out and named, and damaged or forged
// files answered with diagnostics.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_cli.h"
#include "log_builder.h"
#include "recorder_file.h"
#include "xdiag.h"

namespace {

using xdiag_test::bytes_of;
using xdiag_test::PartBuilder;
using xdiag_test::put32;
using xdiag_test::recorder_file;
using xdiag_test::system_info_block;
using xdiag_test::words_of;

// Part size in bytes. Four parts of it make the 1024 that kDocument gives as bufferSize, and the
// damage cases measure their oversized records against it.
constexpr uint64_t kPart = 256;
// The low 32 bits are zero, so kUpper + 100 puts 100 in a record's 32-bit time and 5 in the upper
// half. That 5 is the third word of the time-sync records the cases below write by hand.
constexpr uint64_t kUpper = 0x500000000ull;
constexpr uint16_t kType = 0xc0;
// The ids match what part_of writes, thread 7 and channel 9, so a recovered log can resolve both
// names from this document.
const char* const kDocument =
    "{\"$type\":\"TraceSystemInfo\",\"hostName\":\"cell-7\",\"hostVersion\":\"4.2\",\"clockRate\":1000,"
    "\"udpPort\":0,\"bufferSize\":1024,\"testServerActive\":false,\"testServerPort\":0,"
    "\"tasks\":[{\"id\":7,\"name\":\"grabber\"}],\"channelIDs\":{\"cam_frame\":9},\"taskIDs\":{\"grabber\":7}}";

// File offset at which the part of this index begins: index 2 lies 512 bytes behind the first
// part. Diagnostics and record offsets are checked against it.
uint64_t part_offset(int index) { return XDIAG_RECORDER_PARTS_OFFSET + uint64_t(index) * kPart; }

// Part with a time-sync record and one record per number, 10 ticks apart from `time`, on thread 7.
PartBuilder part_of(uint64_t time, uint32_t sequence, std::initializer_list<uint32_t> numbers)
{
    // The time-sync record must come first, as a part that opens with anything else is left out by
    // the recovery. `sequence` is the number of the record that follows it, so a part made with 4
    // and two records covers numbers 4 and 5.
    PartBuilder part;
    part.timeSync(time, sequence);
    // Records carry only the low half of the time; the upper half comes from the time-sync record.
    // For kUpper + 100 the records get 100, 110 and so on.
    uint32_t at = uint32_t(time);
    for (uint32_t number : numbers) {
        // Takes 20 bytes, 16 in front of the single payload word. With the 16-byte time-sync
        // record a part of two numbers is 56 bytes long, which the offsets expected below build
        // on.
        part.record(kType, at, 7, 9, words_of({number}));
        at += 10;
    }
    return part;
}

// Reduces a log to the first payload word of its raw records, in log order. Time-sync records hold
// another payload type and drop out, so the result shows just which numbered records survived and
// in what order.
std::vector<uint32_t> numbers_of(const xdiag_reader::Log& log)
{
    std::vector<uint32_t> numbers;
    for (const xdiag_reader::Record& record : log.records) {
        if (const auto* raw = std::get_if<xdiag_reader::Raw>(&record.payload)) {
            // at() throws on a record without payload words, so an empty one ends the test instead
            // of reading past the vector.
            numbers.push_back(raw->words.at(0));
        }
    }
    return numbers;
}

// One line per diagnostic, offset first. It serves as failure output and as the text in which the
// damage tests look for their message, so a match may come from any diagnostic of the log.
std::string messages_of(const xdiag_reader::Log& log)
{
    std::string all;
    for (const xdiag_reader::Diagnostic& diagnostic : log.diagnostics) {
        all += std::to_string(diagnostic.offset) + ": " + diagnostic.message + "\n";
    }
    return all;
}

TEST(RecorderFile, PartsComeInStreamOrderWithFileOffsetsAndTheDocumentsNames)
{
    // The part at index 2 was written before parts 3 and 0; part 1 was overwritten by nobody and holds nothing.
    const std::vector<std::vector<uint8_t>> parts = {part_of(kUpper + 300, 6, {6, 7}).bytes(), {},
                                                     part_of(kUpper + 100, 1, {1, 2}).bytes(),
                                                     part_of(kUpper + 200, 4, {4, 5}).bytes()};
    // Sequence numbers decide the order: index 2 starts at 1, index 3 at 4 and index 0 at 6.
    // Number 3 lies in the gap between the first two, hence the one lost record.
    const std::vector<uint8_t> file = recorder_file(parts, kPart, system_info_block(kDocument));
    const xdiag_reader::Log log = xdiag_reader::readRecorderFile(file.data(), file.size());
    EXPECT_TRUE(log.clean()) << messages_of(log);
    EXPECT_EQ(numbers_of(log), (std::vector<uint32_t>{1, 2, 4, 5, 6, 7}));
    EXPECT_EQ(log.lost, 1u) << "number 3 went with an overwritten part";
    // Three parts with a time-sync record and two numbered records each. Entries 0 and 3 therefore
    // open the first two parts in stream order, and entry 8 is the last record of index 0, behind
    // 16 bytes of time-sync record and 20 of number 6.
    ASSERT_EQ(log.records.size(), 9u);
    EXPECT_EQ(log.records[0].offset, part_offset(2));
    EXPECT_EQ(log.records[3].offset, part_offset(3));
    EXPECT_EQ(log.records[8].offset, part_offset(0) + 16 + 20);
    EXPECT_EQ(log.threadName(7), "grabber");
    // The document spells this channel cam_frame; the log gives its name with a slash.
    EXPECT_EQ(log.channelName(9), "cam/frame");
    EXPECT_EQ(log.info.clockRate, 1000u);
}

// What lies behind a part's last record decides nothing unless it is a record cut off by the process's death:
// newer than the newest record, from a thread the file knows, or a time-sync record numbering the next record.
TEST(RecorderFile, RecordsEndAtTheZeroWordAndACutOffRecordIsNamed)
{
    struct Case {
        const char* name;
        int part;                    // where the bytes go: behind the records of part 0, or at part 1's begin
        std::vector<uint8_t> behind; // starting with the zero word that ends the records
        bool torn;
    };
    // The intact part ends with number 2 at time 110 on thread 7, so the next record would be
    // number 3. A leftover at time 100 is older and one from thread 8 is unknown to the file,
    // while time 130 on thread 7 counts as cut off. For time-sync records the fourth word decides:
    // 3 is the next number, 1 is not.
    const std::vector<Case> cases = {
        {"nothing", 0, words_of({0, 0, 0, 0}), false},
        {"an earlier lap's older record", 0, words_of({0, 100, 7, 9, 99}), false},
        {"an earlier lap's record of another thread", 0, words_of({0, 500, 8, 9, 99}), false},
        {"a record being written", 0, words_of({0, 130, 7, 9, 3}), true},
        {"a time-sync record and record being written", 0, words_of({0, 900, 5, 3, kType << 16 | 16}), true},
        {"a time-sync record opening the next part", 1, words_of({0, 900, 5, 3, kType << 16 | 16}), true},
        {"an earlier lap's time-sync record at a part's begin", 1, words_of({0, 50, 5, 1}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartBuilder first = part_of(kUpper + 100, 1, {1, 2});
        std::vector<std::vector<uint8_t>> parts = {first.bytes(), {}, {}, {}};
        // Where the zero word will lie, and so where the diagnostic must point: 56 bytes into part
        // 0, or the very begin of part 1, which is still empty.
        const uint64_t at = c.part == 0 ? part_offset(0) + first.size() : part_offset(1);
        std::vector<uint8_t>& target = parts[size_t(c.part)];
        target.insert(target.end(), c.behind.begin(), c.behind.end());
        const std::vector<uint8_t> file = recorder_file(parts, kPart);
        const xdiag_reader::Log log = xdiag_reader::readRecorderFile(file.data(), file.size());
        // Holds for torn and untorn cases alike: the 3 and 99 in the trailing bytes must never
        // turn up as records.
        EXPECT_EQ(numbers_of(log), (std::vector<uint32_t>{1, 2}));
        if (c.torn) {
            // Exactly one diagnostic, also where a time-sync record and the record behind it are
            // both unfinished.
            ASSERT_EQ(log.diagnostics.size(), 1u) << messages_of(log);
            EXPECT_EQ(log.diagnostics[0].offset, at);
            EXPECT_EQ(log.diagnostics[0].message,
                      "a record was being written here when the process ended; it is left out");
        } else {
            EXPECT_TRUE(log.clean()) << messages_of(log);
        }
    }
}

TEST(RecorderFile, DamagedPartsAreLeftOutOrCutWithADiagnostic)
{
    // `numbers` are the records that must survive the damage, and `message` is a part of the
    // expected diagnostic's text.
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> parts;
        std::vector<uint32_t> numbers;
        const char* message;
    };
    // The third record starts at byte 56 and needs 16 + 300 bytes, so it would end at 372 in a
    // part of 256. The two records before it must still be recovered.
    PartBuilder overlong = part_of(kUpper + 100, 1, {1, 2});
    overlong.record(kType, 150, 7, 9, std::vector<uint8_t>(300, 1));
    PartBuilder full = part_of(kUpper + 100, 1, {1});
    // Fills the part to its last byte: 36 bytes are used, and 16 + 204 more make 256. No room is
    // left for the zero word that ends the records, so this record is refused although its bytes
    // fit.
    full.record(kType, 150, 7, 9, std::vector<uint8_t>(kPart - full.size() - 16, 1));
    const std::vector<Case> cases = {
        {"a part that does not open with a time-sync record",
         {part_of(kUpper + 100, 1, {1}).bytes(), words_of({kType << 16 | 16, 1, 7, 9, 5})},
         {1},
         "part 1 does not open with a time-sync record; it is left out"},
        {"a record running past the part's end", {overlong.bytes()}, {1, 2}, "does not fit the part"},
        {"records up to the part's end without the zero word", {full.bytes()}, {1}, "does not fit the part"},
        {"two parts with the same sequence numbers",
         {part_of(kUpper + 100, 1, {1, 2}).bytes(), part_of(kUpper + 200, 2, {2, 3}).bytes()},
         {1, 2},
         "part 1 repeats sequence numbers of part 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = recorder_file(c.parts, kPart);
        const xdiag_reader::Log log = xdiag_reader::readRecorderFile(file.data(), file.size());
        EXPECT_EQ(numbers_of(log), c.numbers);
        ASSERT_FALSE(log.clean());
        EXPECT_NE(messages_of(log).find(c.message), std::string::npos) << messages_of(log);
    }
}

// Files that are no recorder files, or whose header or document slot lies, fail with a diagnostic and never read
// outside the file (the sanitizer builds check the last part).
TEST(RecorderFile, BadFilesGiveADiagnostic)
{
    const std::vector<uint8_t> good =
        recorder_file({part_of(kUpper + 100, 1, {1, 2}).bytes()}, kPart, system_info_block(kDocument));
    // Copies the good file and changes a single 32-bit word, so each case built with it fails for
    // that word alone.
    auto with_word = [&good](size_t offset, uint32_t word) {
        std::vector<uint8_t> file = good;
        put32(file, offset, word);
        return file;
    };
    std::vector<uint8_t> random(good.size());
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 generator(17);
    for (uint8_t& byte : random) {
        byte = uint8_t(generator());
    }
    std::vector<uint8_t> lyingBlock = good;
    // Counts back from the file's end, which relies on recorder_file placing the document block
    // last. The word changed is the second one of that block.
    put32(lyingBlock, lyingBlock.size() - system_info_block(kDocument).size() + 4, 0x7fffffff);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "too short for the 4096-byte recorder header"},
        {"cut inside the header", std::vector<uint8_t>(good.begin(), good.begin() + 100), "too short"},
        {"cut inside the parts", std::vector<uint8_t>(good.begin(), good.begin() + 4096 + 300),
         "the part layout does not fit the file"},
        {"zeroed", std::vector<uint8_t>(good.size(), 0), "not a recorder file"},
        {"random bytes", random, "not a recorder file"},
        {"another version", with_word(4, 1), "expected version 2"},
        {"parts larger than the area", with_word(XDIAG_RECORDER_PART_SIZE_OFFSET, 4096),
         "the part layout does not fit the file"},
        {"a part size that is no multiple of 4", with_word(XDIAG_RECORDER_PART_SIZE_OFFSET, 254),
         "the part layout does not fit the file"},
        {"an area larger than the file", with_word(XDIAG_RECORDER_AREA_OFFSET, 0x40000000),
         "the part layout does not fit the file"},
        {"a slot number out of range", with_word(XDIAG_RECORDER_SLOT_IN_USE_OFFSET, 3), "document slot 3 in use"},
        {"a slot reaching past the file", with_word(XDIAG_RECORDER_SLOTS_OFFSET + 8, 0x10000),
         "which the file of"},
        {"a slot beyond the file", with_word(XDIAG_RECORDER_SLOTS_OFFSET, 0x7ffffff0), "which the file of"},
        {"a block whose length lies", lyingBlock, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const xdiag_reader::Log log = xdiag_reader::readRecorderFile(c.file.data(), c.file.size());
        ASSERT_FALSE(log.clean());
        EXPECT_NE(messages_of(log).find(c.message), std::string::npos) << messages_of(log);
        for (const xdiag_reader::Diagnostic& diagnostic : log.diagnostics) {
            // The offset may equal the size, since a file that is too short is reported at its
            // end: 12 bytes give offset 12 in the test below.
            EXPECT_LE(diagnostic.offset, c.file.size()) << diagnostic.message;
        }
    }
}

// xdiag-dump --recover as a user meets it: the records in stream order, a cut-off record named on stderr with
// exit 1, a file that is no recorder file, and --recover with --raw as a usage error.
TEST(RecorderFile, DumpRecoverShowsTheRecordsAndExitsWithTheDocumentedCodes)
{
    const std::string base = ::testing::TempDir() + "xdiag_recover_" + std::to_string(getpid());
    PartBuilder first = part_of(kUpper + 100, 1, {1, 2});
    std::vector<uint8_t> torn = first.bytes();
    // A zero word, then time 130 on thread 7, newer than the last record's 110. It starts 56 bytes
    // into the part, which makes the 4152 expected below.
    const std::vector<uint8_t> cutOff = words_of({0, 130, 7, 9, 3});
    torn.insert(torn.end(), cutOff.begin(), cutOff.end());
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<std::string> options;
        int exit;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"whole", recorder_file({first.bytes()}, kPart, system_info_block(kDocument)), {"--json"}, 0, ""},
        {"cut off", recorder_file({torn}, kPart, system_info_block(kDocument)), {"--json"}, 1,
         ": offset 4152: a record was being written here when the process ended; it is left out\n"},
        {"no recorder file", words_of({1, 2, 3}), {}, 1,
         ": offset 12: the file is 12 bytes long, too short for the 4096-byte recorder header: not a recorder "
         "file\n"},
        {"with --raw", recorder_file({first.bytes()}, kPart), {"--raw"}, 2, "xdiag-dump: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index in the file name comes from the address of `c`, so the loop has to bind a
        // reference into `cases`; a copy would give a meaningless difference.
        const std::string path = base + "_" + std::to_string(&c - cases.data());
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written out before runDump opens the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
        std::vector<std::string> arguments = {"xdiag-dump", "--recover"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(path);
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) {
            // These pointers refer to the strings in `arguments`, which must not change until
            // runDump has returned.
            argv.push_back(argument.c_str());
        }
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(xdiag_dump::runDump(int(argv.size()), argv.data(), out, err), c.exit);
        if (c.exit == 2) {
            // For a usage error just the beginning of the text is compared; the other exits must
            // match stderr in full, path included.
            EXPECT_EQ(err.str().rfind(c.err, 0), 0u) << err.str();
        } else {
            EXPECT_EQ(err.str(), *c.err == '\0' ? "" : "xdiag-dump: " + path + c.err);
        }
        const std::string shown = out.str();
        // A cut-off record sets exit 1 but does not suppress the output: the time-sync record and
        // the two whole records still give three lines.
        if (c.exit == 0 || std::string(c.name) == "cut off") {
            EXPECT_NE(shown.find("\"threadName\":\"grabber\""), std::string::npos) << shown;
            EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 3) << shown;
        }
        std::remove(path.c_str());
    }
}

} // namespace
