// Many writers into small parts that together hold every record: while nothing drains, the writers fill part after
// part, and each move to the next part happens while other writers are still placing records in the part left
// behind. The drain afterwards must hand every record back, decoded by the reader library: each writer's records
// all there, in order, exactly numbered, nothing reported lost.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_account.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

constexpr uint32_t kRecordsPerWriter = 600;
constexpr size_t kTextLength = 39;  // with its NUL a 40-byte fixed part: 56 bytes a record
constexpr uint64_t kRecordBytes = 56;
constexpr int kRounds = 5;

class SmallParts : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SmallParts, EveryRecordComesBackWhenNothingIsOverwritten)
{
    const uint32_t writers = GetParam();
    Watchdog watchdog("SmallParts", 120);
    // The records fill about two and a fifth parts: the writers cross two part boundaries, and the parts would
    // hold a third as many again.
    const uint64_t part = (uint64_t(writers) * kRecordsPerWriter * kRecordBytes * 10 / 22) & ~uint64_t(63);
    ASSERT_GE(xdiag_trace_init(4 * part, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    xdiag_trace_channel channel{1, 0, 0, 0, 0, "test/small-parts", "many writers into small parts"};
    xdiag_trace_channel* registered[] = {&channel};
    ASSERT_GE(xdiag_trace_registerChannels(1, registered), 0);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        (void)drain_parts(8);
        const uint32_t first = __xdiag_trace_system.recordCount;
        std::atomic<uint32_t> ready{0};
        std::vector<std::thread> threads;
        for (uint32_t w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                ready.fetch_add(1);
                while (ready.load() < writers) {
                    std::this_thread::yield();
                }
                char text[kTextLength + 1];
                for (uint32_t n = 1; n <= kRecordsPerWriter; ++n) {
                    record_text(text, kTextLength, w, n);
                    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, text);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }

        StreamAccount account(first, 0);
        drain_into(account, 8);
        expect_no_faults(account);
        EXPECT_EQ(account.lost(), 0u) << "records went missing from parts that were never overwritten";
        EXPECT_EQ(account.drained() - account.library_records(), uint64_t(writers) * kRecordsPerWriter);
        EXPECT_EQ(account.next_sequence(), __xdiag_trace_system.recordCount);
        EXPECT_EQ(__xdiag_trace_system.recordCount - first, writers * kRecordsPerWriter + account.library_records());
        expect_every_record_of(account, writers, kRecordsPerWriter);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, SmallParts, ::testing::Values(2u, 4u, 8u, 16u, 32u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

} // namespace
