// Timelines: start, batches closed by a full block or by leaving the 32-bit time window, direct writes, the
// inactive library, names, and capacities outside 1..4088.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using namespace xdiag_test;

constexpr uint64_t kWindow = 0x0000000500000000ull; // a batch start time with a known upper half

// A caller's block with `slots` sample slots behind it; unused slots hold a sentinel.
class Block {
public:
    // The storage is 64-bit words set to all ones, which keeps the block aligned and makes an
    // untouched slot read as ~0. `slots` is the memory really there and `capacity` only what the
    // block claims, so a test can let the two differ, as with 2 slots and capacity 0.
    explicit Block(uint32_t slots, uint16_t capacity)
        : storage_((sizeof(xdiag_trace_timeline) + slots * sizeof(xdiag_trace_timelineSample)) / 8, ~0ull)
    {
        timeline()->capacity = capacity;
        timeline()->reserved = 0x0badcafe;
    }
    xdiag_trace_timeline* timeline() { return reinterpret_cast<xdiag_trace_timeline*>(storage_.data()); }
    xdiag_trace_timeline* operator->() { return timeline(); }
    // The block's bytes from `sequence` through `count` samples: what a record of it must hold.
    std::vector<uint8_t> record_bytes(uint32_t count)
    {
        const uint8_t* from = reinterpret_cast<const uint8_t*>(&timeline()->sequence);
        // 48 bytes run from `sequence` to the first sample, then 8 per sample: three samples give
        // 72. This is a copy, so take it before the call that closes the batch, which resets the
        // count.
        return std::vector<uint8_t>(from, from + 48 + 8 * count);
    }

private:
    std::vector<uint64_t> storage_;
};

class Timelines : public RecordCallTest {
protected:
    void start(Block& block, const char* name = "exposure")
    {
        xdiag_traceTimelineStart(&channel, block.timeline(), name);
        // Must follow the start call, which sets the start time from the counter. The lower half
        // of kWindow is zero, so an event at kWindow + n is stored with sample time n.
        block->startTime = kWindow;
    }
    void event(Block& block, int32_t value, uint64_t time) { xdiag_traceTimelineEvent(&channel, block.timeline(), value, &time); }
};

TEST_F(Timelines, StartPreparesTheBlock)
{
    Block block(4, 4);
    // Stale values, so that the zeros expected below show that start resets both fields.
    block->count = 3;
    block->sequence = 9;
    uint64_t before = 0;
    xdiag_trace_getTime64(&before);
    xdiag_traceTimelineStart(&channel, block.timeline(), "exposure");
    EXPECT_EQ(block->started, 1);
    EXPECT_EQ(block->count, 0);
    EXPECT_EQ(block->sequence, 0u);
    EXPECT_EQ(block->capacity, 4);
    EXPECT_EQ(block->reserved, 0x0badcafe);
    EXPECT_STREQ(block->name, "exposure");
    EXPECT_GE(block->startTime, before);
    EXPECT_TRUE(records().empty()) << "start writes no record";
}

TEST_F(Timelines, NamesAreCutAt31Characters)
{
    struct Case {
        const char* name;
        std::string stored;
    } cases[] = {{"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
                 {"", ""},
                 {nullptr, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Block block(1, 1);
        // The filler shows where the copy of the name stops; without it, extra bytes written
        // behind the NUL could go unnoticed.
        std::memset(block->name, 'z', sizeof block->name);
        xdiag_traceTimelineStart(&channel, block.timeline(), c.name);
        EXPECT_EQ(std::string(block->name), c.stored);
        // Bytes behind the NUL are left as they were.
        for (size_t i = c.stored.size() + 1; i < sizeof block->name; ++i) {
            EXPECT_EQ(block->name[i], 'z') << i;
        }
    }
}

TEST_F(Timelines, DataRightAfterStartWritesTheEmptyBatch)
{
    Block block(2, 2);
    start(block);
    const std::vector<uint8_t> expected = block.record_bytes(0);
    xdiag_traceTimelineData(&channel, block.timeline());
    expect_only({XDIAG_RECORD_TIMELINE, expected, false, {}});
}

TEST_F(Timelines, FullBlockClosesTheBatch)
{
    Block block(3, 3);
    start(block);
    event(block, 10, kWindow + 1);
    event(block, 11, kWindow + 2);
    event(block, 12, kWindow + 3);
    EXPECT_TRUE(records().empty());
    // The third event fills the block but writes nothing; the fourth finds it full, writes these
    // three samples and opens the next batch with itself.
    const std::vector<uint8_t> full = block.record_bytes(3);
    event(block, 13, kWindow + 0x10);
    expect_only({XDIAG_RECORD_TIMELINE, full, false, {}});
    EXPECT_EQ(read32(full.data()), 0u);
    // The third sample begins at 48 + 2 * 8 = 64, with its time in the first four bytes and its
    // value in the next four.
    EXPECT_EQ(read32(full.data() + 48 + 16), 3u); // third sample's time
    EXPECT_EQ(read32(full.data() + 48 + 20), 12u);

    EXPECT_EQ(block->count, 1);
    EXPECT_EQ(block->sequence, 1u);
    EXPECT_EQ(block->startTime, kWindow + 0x10);
    // A sample keeps the lower 32 bits of its time, not the distance from the start time, which
    // would be 0 here.
    EXPECT_EQ(block->samples[0].time, 0x10u);
    EXPECT_EQ(block->samples[0].value, 13);
}

TEST_F(Timelines, LeavingTheTimeWindowClosesEvenAnEmptyBatch)
{
    Block block(3, 3);
    start(block);
    const std::vector<uint8_t> empty = block.record_bytes(0);
    // This is 0x600000007: the upper half moves from 5 to 6 and the lower half is 7, the sample
    // time expected below.
    const uint64_t later = kWindow + 0x100000007ull;
    event(block, 5, later);
    expect_only({XDIAG_RECORD_TIMELINE, empty, false, {}});
    EXPECT_EQ(block->sequence, 1u);
    EXPECT_EQ(block->count, 1);
    EXPECT_EQ(block->startTime, later);
    EXPECT_EQ(block->samples[0].time, 7u);
}

TEST_F(Timelines, DirectDataKeepsSequenceAndStartTime)
{
    Block block(4, 4);
    start(block);
    event(block, 1, kWindow + 1);
    xdiag_traceTimelineData(&channel, block.timeline());
    EXPECT_EQ(block->count, 0);
    event(block, 2, kWindow + 2);
    xdiag_traceTimelineData(&channel, block.timeline());
    const std::vector<Record> written = records();
    ASSERT_EQ(written.size(), 2u);
    for (const Record& record : written) {
        // Unlike a batch closed by an event, a direct write empties the block without advancing
        // the sequence, so both records carry 0.
        EXPECT_EQ(record.word(0), 0u);
        // Words 10 and 11 are the start time, lower half first; word 12 is the time of the first
        // sample.
        EXPECT_EQ(record.word(10) | uint64_t(record.word(11)) << 32, kWindow);
        EXPECT_EQ(record.fixed.size(), 56u);
    }
    EXPECT_EQ(written[0].word(12), 1u);
    EXPECT_EQ(written[1].word(12), 2u);
}

TEST_F(Timelines, InactiveLibraryStillCountsBatches)
{
    Block block(2, 2);
    start(block);
    __xdiag_trace_system.active = 0;
    const uint32_t before = recordCount();
    // With capacity 2, events 3 and 5 each find the block full and close a batch, which leaves
    // sequence 2 and one sample.
    for (uint32_t i = 1; i <= 5; ++i) {
        event(block, int32_t(i), kWindow + i);
    }
    EXPECT_EQ(block->sequence, 2u);
    EXPECT_EQ(block->count, 1);
    xdiag_traceTimelineData(&channel, block.timeline());
    EXPECT_EQ(block->count, 0);
    EXPECT_EQ(recordCount(), before);
    __xdiag_trace_system.active = 1;
    EXPECT_TRUE(records().empty());
}

TEST_F(Timelines, CapacityZeroHoldsNothing)
{
    Block block(2, 0);
    start(block);
    event(block, 1, kWindow + 1);
    // This time lies outside the window too, yet with capacity 0 it neither closes a batch nor
    // moves the start time.
    event(block, 2, kWindow + 0x200000000ull);
    EXPECT_EQ(block->count, 0);
    EXPECT_EQ(block->sequence, 0u);
    EXPECT_EQ(block->startTime, kWindow);
    EXPECT_EQ(block->samples[0].time, ~0u) << "a slot was written";
    EXPECT_TRUE(records().empty());
}

TEST_F(Timelines, CapacityAbove4088CountsAs4088)
{
    // The 4100 slots reach past the limit of 4088, so a write to slot 4088 would land in owned
    // memory and show as a changed sentinel.
    Block block(4100, 5000);
    start(block);
    for (uint32_t i = 0; i < 4088; ++i) {
        event(block, int32_t(i), kWindow + i);
    }
    EXPECT_EQ(block->count, 4088);
    const std::vector<uint8_t> full = block.record_bytes(4088);
    event(block, -1, kWindow + 5000);
    const Record record = only_record();
    // 48 + 8 * 4088 is 32752; the record's size counts 12 bytes more than that payload.
    EXPECT_EQ(record.size, 32752u + 12u);
    EXPECT_EQ(record.fixed, full);
    EXPECT_EQ(block->samples[4088].time, ~0u) << "slot beyond 4088 touched";

    // A count beyond the usable capacity written by the caller is never read past it.
    block->count = 4095;
    xdiag_traceTimelineData(&channel, block.timeline());
    EXPECT_EQ(only_record().size, 32752u + 12u);
}

} // namespace
