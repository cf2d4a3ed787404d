// The drain and the rotation rule: oldest part first, the handed-out part skipped by the writer, the writer moved
// off a part that is handed out, and the sequence numbers that show overwritten parts.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_walker.h"
#include "xdiag.h"

using xdiag_test::walk_part;

namespace {

xdiag_trace_system& sys() { return __xdiag_trace_system; }

xdiag_trace_channel channel = {1, 9, 3, 2, 1, "test/drain", "drain tests"};

// With parts of 256 bytes, a 181-character text needs an empty part of its own (behind the part's time-sync
// record and anchor): every record moves the writer.
void emit_part_filling_record(char tag)
{
    std::string text(181, tag);
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, text.c_str());
}

char tag_of_part(const uint8_t* data, uint32_t size)
{
    const auto records = walk_part(data, size);
    if (records.size() != 3 || records[1].type != XDIAG_RECORD_TIME_ANCHOR) {
        return '?';
    }
    xdiag_test::expect_anchor_behind(records[1], records[0]);
    return char(records[2].fixed[0]);
}

TEST(Drain, BeforeInitialisationAnswersNotInitialised)
{
    uint32_t size = 7;
    uint8_t dummy = 0;
    uint8_t* data = &dummy;
    EXPECT_EQ(xdiag_trace_getBuffer(&size, &data), XDIAG_E_NOT_INITIALIZED);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    uint64_t total = 5;
    EXPECT_EQ(xdiag_trace_getBufferSize(&total), 0);
    EXPECT_EQ(total, 0u);
}

TEST(Drain, HandsOutOldestFirstAndMovesTheWriterOffItsPart)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    ASSERT_EQ(xdiag_trace_ready(), 0);
    for (char tag : std::string("abcdefg")) {
        emit_part_filling_record(tag);
    }
    ASSERT_EQ(sys().writeIndex, 2) << "parts 3, 0 and 1 are filled";
    std::string order;
    std::vector<uint32_t> sequences;
    for (int i = 0; i < 4; ++i) {
        uint32_t size = 0;
        uint8_t* data = nullptr;
        ASSERT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
        ASSERT_NE(size, 0u);
        order += tag_of_part(data, size);
        sequences.push_back(walk_part(data, size)[0].channel);
    }
    EXPECT_EQ(order, "defg");
    EXPECT_EQ(sequences, (std::vector<uint32_t>{7, 9, 11, 13}))
        << "records 1 to 6 (three parts' anchors and records) were overwritten";
    EXPECT_EQ(sys().readIndex, 2);
    EXPECT_EQ(sys().writeIndex, 3) << "the fourth call moved the writer off the part it handed out";

    uint32_t size = 1;
    uint8_t* data = nullptr;
    ASSERT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(sys().readIndex, -1);

    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "next");
    ASSERT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
    const auto records = walk_part(data, size);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, XDIAG_RECORD_TIMESYNC);
    xdiag_test::expect_anchor_behind(records[1], records[0]);
    EXPECT_EQ(records[2].text(), "next");
}

struct RotationCase {
    int32_t writeIndex;
    int32_t readIndex;
    int32_t expectedNext;
};

class Rotation : public ::testing::TestWithParam<RotationCase> {};

// The state is reached through the calls: the writer moves onto the part to be handed out, which the drain hands
// out after the full parts before it, and then on to the part of the case, skipping the one handed out.
TEST_P(Rotation, SkipsThePartHandedOut)
{
    const RotationCase c = GetParam();
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    for (int i = 0; i < 8 && sys().writeIndex != c.readIndex; ++i) {
        emit_part_filling_record('r');
    }
    if (sys().writeBuffer->cursor == sys().writeBuffer->begin) {
        emit_part_filling_record('r');
    }
    uint32_t size = 0;
    uint8_t* data = nullptr;
    for (int i = 0; i < 8 && sys().readIndex != c.readIndex; ++i) {
        ASSERT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
    }
    ASSERT_EQ(sys().readIndex, c.readIndex);
    for (int i = 0; i < 8 && sys().writeIndex != c.writeIndex; ++i) {
        emit_part_filling_record('w');
    }
    ASSERT_EQ(sys().writeIndex, c.writeIndex);
    emit_part_filling_record('b');
    EXPECT_EQ(sys().writeIndex, c.expectedNext);
    EXPECT_EQ(sys().readIndex, c.readIndex);
    EXPECT_EQ(sys().buffers[c.readIndex].cursor, sys().buffers[c.readIndex].begin) << "handed-out part untouched";
    EXPECT_EQ(tag_of_part(data, size), 'r') << "handed-out bytes untouched";
}

INSTANTIATE_TEST_SUITE_P(Cases, Rotation,
                         ::testing::Values(RotationCase{0, 1, 2}, RotationCase{3, 0, 1}, RotationCase{1, 3, 2},
                                           RotationCase{2, 3, 0}),
                         [](const auto& info) {
                             return "writer" + std::to_string(info.param.writeIndex) + "_read" +
                                    std::to_string(info.param.readIndex);
                         });

TEST(Drain, UndrainedWriterKeepsCyclingOverTheFourParts)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    const std::string tags = "abcdefghijklmnopqrst";
    for (char tag : tags) {
        emit_part_filling_record(tag);
    }
    std::string seen;
    for (int i = 0; i < 5; ++i) {
        uint32_t size = 0;
        uint8_t* data = nullptr;
        ASSERT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
        if (size == 0) {
            break;
        }
        seen += tag_of_part(data, size);
    }
    EXPECT_EQ(seen, "qrst");
}

TEST(Drain, HandedOutBytesSurviveRecordsUntilTheNextCall)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    emit_part_filling_record('a');
    uint32_t size = 0;
    uint8_t* data = nullptr;
    ASSERT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
    const std::vector<uint8_t> copy(data, data + size);
    for (char tag : std::string("bcdefgh")) {
        emit_part_filling_record(tag);
    }
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), copy);
}

// Calls until *size comes back 0 end while another thread records without pause, and a loop hands out only parts
// that begin with records numbered before the loop's first call; one part more than the four is the most it can
// take (the part holding the loop's last record before it began, moved on to while the loop ran).
TEST(Drain, ALoopEndsWhileAnotherThreadRecords)
{
    ASSERT_EQ(xdiag_trace_init(64u << 10, nullptr), 0);
    std::atomic<bool> stop{false};
    std::thread recorder([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
            xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "busy");
        }
    });
    while (__atomic_load_n(&sys().recordCount, __ATOMIC_RELAXED) < 20000) {
        std::this_thread::yield();
    }
    int handedOut = 0;
    for (int loop = 0; loop < 200; ++loop) {
        uint32_t firstOfLoop = 0;
        int calls = 0;
        for (uint32_t size = 1; size != 0 && calls < 50; ++calls) {
            uint8_t* data = nullptr;
            ASSERT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
            if (size == 0) {
                break;
            }
            const auto records = walk_part(data, size);
            ASSERT_FALSE(records.empty());
            const uint32_t first = records[0].channel; // the opening time-sync record's sequence number
            if (calls == 0) {
                firstOfLoop = first;
            }
            EXPECT_GE(first, firstOfLoop) << "oldest first";
            ++handedOut;
        }
        EXPECT_LE(calls, XDIAG_BUFFER_PARTS + 1) << "loop " << loop;
    }
    stop = true;
    recorder.join();
    EXPECT_GT(handedOut, 0) << "the loops had parts to hand out";
}

} // namespace
