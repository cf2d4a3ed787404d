// Record framing through the raw record calls: headers, time-sync records, zero fill, the fit rule with its slack,
// text and data cuts, thread exclusion, and the zero word that always ends the stream in buffer memory.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_walker.h"
#include "xdiag.h"
#include "xsys.h"

using xdiag_test::drain_all;
using xdiag_test::read32;
using xdiag_test::walk_part;
using xdiag_test::without_library_records;

namespace {

xdiag_trace_system& sys() { return __xdiag_trace_system; }

// Used without being registered: the record calls take the descriptor itself, and its id 5 is what
// appears in the records.
xdiag_trace_channel channel5 = {1, 5, 3, 2, 1, "test/five", "a channel with id 5"};

// Three records are laid out back to back: 16 bytes of time-sync, 36 of anchor and 20 of message,
// which makes the 72 checked below. The first two are written by the library because the part was
// empty.
TEST(Framing, FirstRecordFollowsATimeSyncRecordAndAnAnchorFromTheSameReading)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    // Read before and after the call, so the time stored in the anchor must lie between the two.
    const int64_t realtimeBefore = xsys_realtime_read();
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, "abc");
    const int64_t realtimeAfter = xsys_realtime_read();
    const xdiag_trace_buffer& part = sys().buffers[0];
    ASSERT_EQ(part.cursor - part.begin, 72);
    const uint8_t* p = part.begin;
    // The first word of a record holds the type in its upper half and the size in its lower half.
    // The size leaves out the word itself: 0x0c is 12, and the record takes 16 bytes.
    EXPECT_EQ(read32(p), 0x00a0000cu);
    EXPECT_EQ(read32(p + 12), 1u) << "the sequence number of the record that follows, the anchor";
    EXPECT_EQ(read32(p + 16), 0x00a10020u);
    EXPECT_EQ(read32(p + 20), read32(p + 4)) << "same lower counter half";
    EXPECT_EQ(read32(p + 24), xdiag_trace_getCurrentThreadId());
    EXPECT_EQ(read32(p + 28), 0u);
    uint64_t counter = 0;
    int64_t realtime = 0;
    std::memcpy(&counter, p + 32, sizeof counter);
    std::memcpy(&realtime, p + 40, sizeof realtime);
    // The time-sync record stores the lower half of the counter first and the upper half behind
    // it; put together they must equal the 64-bit value in the anchor.
    EXPECT_EQ(counter, uint64_t(read32(p + 8)) << 32 | read32(p + 4)) << "the full reading";
    EXPECT_GE(realtime, realtimeBefore);
    EXPECT_LE(realtime, realtimeAfter);
    EXPECT_EQ(read32(p + 48), xsys_process_currentId()) << "the writing process";
    EXPECT_EQ(read32(p + 52), 0x00b00010u);
    EXPECT_EQ(read32(p + 56), read32(p + 4)) << "same lower counter half";
    EXPECT_EQ(read32(p + 60), xdiag_trace_getCurrentThreadId());
    EXPECT_EQ(read32(p + 64), 5u);
    // The length 4 is given explicitly because a std::string built from the literal alone would
    // stop before the NUL that the record also stores.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 68), 4), std::string("abc\0", 4));
    // The counter stands at 1 after initialisation and the time-sync record does not count, so the
    // anchor and the message bring it to 3.
    EXPECT_EQ(sys().recordCount, 3u);
    uint64_t now = 0;
    xdiag_trace_getTime64(&now);
    // Only the upper half is compared, as the lower one has moved on since the record was written.
    EXPECT_EQ(read32(p + 8), uint32_t(now >> 32));
}

// The size counts 12 bytes of header behind the first word plus the payload, while the length in
// the part adds that word and rounds up to 4. For "12345" that is 12 + 6 = 18, then 22, then 24.
TEST(Framing, SizeWordAndZeroFill)
{
    ASSERT_EQ(xdiag_trace_init(4096, nullptr), 0);
    xdiag_traceRecordWithText(&channel5, 0x1234, nullptr);
    xdiag_traceRecordWithText(&channel5, 0x1234, "12345");
    const uint8_t data[3] = {1, 2, 3};
    xdiag_traceRecordDataWithText(&channel5, 0x1235, data, 3, "ab");
    xdiag_traceRecordDataWithText(&channel5, 0x1236, nullptr, 0, nullptr);
    const auto parts = drain_all();
    ASSERT_EQ(parts.size(), 1u);
    const auto records = without_library_records(walk_part(parts[0].data(), parts[0].size()));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].size, 12);
    EXPECT_EQ(records[0].length, 16u);
    EXPECT_EQ(records[1].size, 18);
    EXPECT_EQ(records[1].length, 24u) << "22 bytes of record and 2 zero bytes";
    EXPECT_EQ(records[1].offset + 24, records[2].offset);
    // Data and text follow each other without padding; the fill comes only after the text's NUL.
    EXPECT_EQ(records[2].fixed, (std::vector<uint8_t>{1, 2, 3, 'a', 'b', 0}));
    EXPECT_EQ(records[2].length, 24u);
    EXPECT_EQ(records[3].size, 12);
    for (const auto& record : records) {
        EXPECT_FALSE(record.flagged);
    }
}

// Null data with a length is that many zero bytes, written over whatever an earlier record left in the part.
TEST(Framing, NullDataWithALengthIsZeroBytes)
{
    ASSERT_EQ(xdiag_trace_init(4096, nullptr), 0);
    // Bytes of 0xff make leftovers visible: if the null data were merely skipped, they would show
    // through in the last record.
    const std::vector<uint8_t> ones(40, 0xff);
    // Four drains bring the writer round to part 0 again, which still holds the first record's bytes.
    for (int part = 0; part < XDIAG_BUFFER_PARTS; ++part) {
        xdiag_traceRecordDataWithText(&channel5, 0x1235, ones.data(), uint16_t(ones.size()), nullptr);
        ASSERT_EQ(drain_all().size(), 1u);
    }
    // Takes the same place in part 0 as the first record did, since the time-sync record and
    // anchor in front of it have the same sizes, so its 40 data bytes lie exactly over the old
    // ones.
    xdiag_traceRecordDataWithText(&channel5, 0x1235, nullptr, uint16_t(ones.size()), "ab");
    const auto parts = drain_all();
    ASSERT_EQ(parts.size(), 1u);
    const auto records = without_library_records(walk_part(parts[0].data(), parts[0].size()));
    ASSERT_EQ(records.size(), 1u);
    std::vector<uint8_t> expected(ones.size(), 0);
    expected.insert(expected.end(), {'a', 'b', 0});
    EXPECT_EQ(records[0].fixed, expected);
}

// An empty part holds the anchor that opens it and a record of the slacked size.
TEST(FitRule, EmptyPartTakesExactlyTheSlackedSizeBehindItsAnchor)
{
    // Four parts share the 1024 bytes, 256 each. A record needs its payload plus 38 bytes, and an
    // empty part needs 36 more for the anchor: 182 + 36 + 38 is exactly 256, and one more
    // character is too much.
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, std::string(181, 'x').c_str());
    EXPECT_EQ(sys().recordCount, 3u) << "a fixed part of 182 bytes and the anchor's 36 need N = 256";
    // Compared as an address in the current write part, so it would also reveal that the refused
    // record had moved the writer to another part.
    const auto before = sys().buffers[sys().writeIndex].cursor;
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, std::string(182, 'x').c_str());
    EXPECT_EQ(sys().recordCount, 3u) << "183 bytes cannot fit even an empty part";
    EXPECT_EQ(sys().buffers[sys().writeIndex].cursor, before) << "a refused record changes nothing";
}

// Time-sync, anchor and the first record take 16 + 36 + 120 = 172 bytes, so a second record of 120
// cannot follow within 256. The writer moves to part 1 and opens it with a time-sync record and
// anchor of its own.
TEST(FitRule, FullPartMovesTheWriterAndStartsWithTimeSync)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    const std::string text(100, 'y');
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, text.c_str());
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, text.c_str());
    EXPECT_EQ(sys().writeIndex, 1) << "88 bytes left behind time-sync, anchor and record, 139 needed with the slack";
    const auto part1 = walk_part(sys().buffers[1].begin, sys().buffers[1].cursor - sys().buffers[1].begin);
    ASSERT_EQ(part1.size(), 3u);
    EXPECT_EQ(part1[0].type, XDIAG_RECORD_TIMESYNC);
    // For a time-sync record the walker's channel field holds the sequence number: part 0 used 1
    // for its anchor and 2 for its record, so the next is 3.
    EXPECT_EQ(part1[0].channel, 3u) << "sequence number of the part's anchor, behind the first part's two records";
    xdiag_test::expect_anchor_behind(part1[1], part1[0]);
}

// textLength leaves out the NUL, expectedSize is the record's size with its 12 header bytes, and
// keepsNul tells whether the last stored byte is still the terminator.
struct CutCase {
    size_t textLength;
    uint16_t expectedSize;
    bool keepsNul;
};

// Printed by its fields: gtest would otherwise dump the bytes, padding included, which memcheck rightly flags.
void PrintTo(const CutCase& c, std::ostream* out)
{
    *out << c.textLength << " characters, size " << c.expectedSize << (c.keepsNul ? " with NUL" : " cut");
}

// Has no state of its own; it only ties the cases to the test.
class LongText : public ::testing::TestWithParam<CutCase> {};

// The limit of 32752 bytes includes the NUL. 32751 characters just fit with it, giving 12 + 32752
// = 32764; one character more gives the same size, but the last byte is then a letter. No marker
// is added when text is cut.
TEST_P(LongText, IsCutAt32752Bytes)
{
    const CutCase c = GetParam();
    // Each part gets 65536 bytes, so the longest record fits and the cut comes from the text limit
    // rather than from the fit rule.
    ASSERT_EQ(xdiag_trace_init(4 * 65536, nullptr), 0);
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, std::string(c.textLength, 'z').c_str());
    const auto parts = drain_all();
    ASSERT_EQ(parts.size(), 1u);
    const auto records = without_library_records(walk_part(parts[0].data(), parts[0].size()));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size, c.expectedSize);
    EXPECT_EQ(records[0].fixed.back() == 0, c.keepsNul);
}

// Test names are made from the text length, so each case needs a different one.
INSTANTIATE_TEST_SUITE_P(Lengths, LongText,
                         ::testing::Values(CutCase{32750, 32763, true}, CutCase{32751, 32764, true},
                                           CutCase{32752, 32764, false}, CutCase{40000, 32764, false}),
                         [](const auto& info) { return std::to_string(info.param.textLength); });

// Data and text share 0x7fff - 12 = 32755 bytes. With 32000 bytes of data, 755 of the 1000
// characters remain; with 65535, the data itself is cut to 32755 and no text is stored.
TEST(DataWithText, OversizeCutsTheTextFirstThenTheData)
{
    ASSERT_EQ(xdiag_trace_init(4 * 65536, nullptr), 0);
    std::vector<uint8_t> data(65535, 0xab);
    const std::string text(1000, 't');
    xdiag_traceRecordDataWithText(&channel5, 0x1234, data.data(), 32000, text.c_str());
    xdiag_traceRecordDataWithText(&channel5, 0x1234, data.data(), 65535, text.c_str());
    const auto parts = drain_all();
    std::vector<xdiag_test::Record> records;
    // Gathered over all drained parts, because each record takes 32772 bytes and two of them do
    // not fit in one part of 65536.
    for (const auto& part : parts) {
        for (const auto& record : without_library_records(walk_part(part.data(), part.size()))) {
            records.push_back(record);
        }
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].size, 0x7fff);
    EXPECT_EQ(records[0].fixed[32000], 't');
    EXPECT_EQ(records[0].fixed.back(), 't') << "the text lost its tail and its NUL";
    EXPECT_EQ(records[1].size, 0x7fff);
    EXPECT_EQ(records[1].fixed.back(), 0xab) << "no room for text at all";
}

// The threads run one after another, each joined before the next begins, so the order of the texts
// is fixed.
TEST(Exclusion, ExcludedThreadRecordsOnlyTheExemptType)
{
    ASSERT_EQ(xdiag_trace_init(4096, nullptr), 0);
    ASSERT_EQ(xdiag_trace_ready(), 0);
    auto emit = [] {
        xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, "message");
        xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_EXEMPT, "exempt");
    };
    std::thread worker([&] {
        const uint32_t self = xdiag_trace_getCurrentThreadId();
        emit();
        xdiag_trace_excludeThreads(0, self);
        emit();
        // Passing the id in the other argument does not lift the exclusion: the third emit() still
        // leaves nothing but its exempt record.
        xdiag_trace_excludeThreads(self, 0);
        emit();
    });
    worker.join();
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, "other thread");
    std::thread allowed([&] {
        // Called inside the thread, because the id is that of the calling thread.
        xdiag_trace_excludeThreads(xdiag_trace_getCurrentThreadId(), 0);
        // With this flag set the exclusion no longer has an effect, and both records of the emit()
        // below are kept.
        __atomic_store_n(&sys().traceExcludedThreads, 1, __ATOMIC_RELAXED);
        emit();
    });
    allowed.join();

    const auto parts = drain_all();
    ASSERT_EQ(parts.size(), 1u);
    std::vector<std::string> texts;
    for (const auto& record : without_library_records(walk_part(parts[0].data(), parts[0].size()))) {
        texts.push_back(record.text());
    }
    // The worker's three rounds give two texts, then one, then one. The main thread adds "other
    // thread", and the last thread adds both of its own.
    EXPECT_EQ(texts, (std::vector<std::string>{"message", "exempt", "exempt", "exempt", "other thread", "message",
                                               "exempt"}));
}

// Without a text, a caller's record of the time-sync type would carry the time-sync word itself, and a reader
// would take its thread and channel ids for a counter half and a sequence number.
TEST(CallerTypes, TimeSyncTypeIsRefused)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    const uint8_t data[4] = {1, 2, 3, 4};
    // Covers both record calls, with and without a text and with zero-length data, since the type
    // alone decides.
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_TIMESYNC, nullptr);
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_TIMESYNC, "text");
    xdiag_traceRecordDataWithText(&channel5, XDIAG_RECORD_TIMESYNC, data, 0, nullptr);
    xdiag_traceRecordDataWithText(&channel5, XDIAG_RECORD_TIMESYNC, data, sizeof data, "text");
    // Still the starting value, and the cursor has not moved: a refused call does not even open
    // the part with a time-sync record and anchor.
    EXPECT_EQ(sys().recordCount, 1u);
    EXPECT_EQ(sys().buffers[0].cursor, sys().buffers[0].begin);
    xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_TIME_ANCHOR, nullptr);
    EXPECT_EQ(sys().recordCount, 3u) << "the neighbouring types are the caller's (behind the part's anchor)";
}

} // namespace

namespace {

// The write part's exported cursor ends its last record whatever the writer did last, also where an earlier lap
// left records; and what the drain hands out is exactly the records.
TEST(WritePartCursor, EndsTheLastRecordAfterRecordsRotationAndDrain)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    // Each such record takes 168 bytes, so a part of 256 has room for one behind its time-sync
    // record and anchor, and twelve of them go round the four parts three times.
    const std::string longText(150, 'x');
    const uint32_t value = 7;
    const xdiag_trace_field field{sizeof value, 0x04, &value};
    // The steps build on each other in one buffer and must keep their order: lapping fills the
    // parts with old records, and the later steps then write over them.
    const struct {
        const char* step;
        std::function<void()> run;
    } steps[] = {
        {"a text record", [] { xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, "abc"); }},
        {"a record with a field list", [&] { xdiag_traceMessageArgs(&channel5, "args", 1, &field); }},
        {"records that lap all four parts",
         [&] {
             for (int i = 0; i < 12; ++i) {
                 xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, longText.c_str());
             }
         }},
        {"a rotation onto a lapped part",
         [&] { xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, longText.c_str()); }},
        {"a drain that moves the writer off its part", [] { (void)drain_all(); }},
        {"a short record on the part the drain moved to",
         [] { xdiag_traceRecordWithText(&channel5, XDIAG_RECORD_MESSAGE, "a"); }},
    };
    for (const auto& step : steps) {
        step.run();
        const xdiag_trace_buffer& part = *sys().writeBuffer;
        // Asserted first, because the walk below reads as many bytes as the cursor claims.
        ASSERT_LE(part.cursor, part.end) << step.step;
        const size_t filled = size_t(part.cursor - part.begin);
        // Stays 0 when the part holds no records, which is then also the expected fill.
        size_t walked = 0;
        for (const xdiag_test::Record& record : walk_part(part.begin, filled)) {
            // Ends up as the end of the last record, zero fill included; the cursor must be
            // exactly there, neither short of it nor among records of an earlier lap.
            walked = record.offset + record.length;
        }
        EXPECT_EQ(walked, filled) << "after " << step.step;
    }
    xdiag_traceRecordWithText(&channel5, 0x1234, "last");
    const auto parts = drain_all();
    ASSERT_EQ(parts.size(), 1u);
    const auto records = without_library_records(walk_part(parts[0].data(), parts[0].size()));
    // The two are the "a" of the final step and the "last" written after the loop; the long
    // records that lay in this part before must not come out again.
    ASSERT_EQ(records.size(), 2u) << "the drained part holds the two records and nothing behind them";
    EXPECT_EQ(records[1].type, 0x1234);
}

} // namespace
