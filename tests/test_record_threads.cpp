// Record calls from several threads at once, with the buffer lock in place: every record arrives whole, none is
// lost, and each thread's records keep their order.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_walker.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

TEST(RecordThreads, ConcurrentCallsWriteWholeRecords)
{
    ASSERT_GE(xdiag_trace_init(4u << 20, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    drain_all();
    xdiag_trace_channel channel{1, 77, 0, 0, 0, "test/threads", "concurrent records"};
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kEach = 2000;
    const uint32_t before = __xdiag_trace_system.recordCount;

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&channel, t] {
            const uint8_t payload[7] = {uint8_t(t), 1, 2, 3, 4, 5, 6};
            for (uint32_t i = 0; i < kEach; ++i) {
                xdiag_traceOperationID(&channel, t, nullptr, i);
                xdiag_traceVariable(&channel, "payload", 0x20, sizeof payload, payload);
                xdiag_tracePrintf(&channel, "%u:%u", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(__xdiag_trace_system.recordCount - before, 3 * kThreads * kEach);

    std::map<uint32_t, uint32_t> nextId;      // operation code (thread index) -> next id expected
    std::map<uint32_t, uint32_t> recordsByThread;
    size_t total = 0;
    for (const std::vector<uint8_t>& part : drain_all()) {
        for (const Record& record : without_timesync(walk_part(part.data(), part.size()))) {
            ++total;
            ++recordsByThread[record.thread];
            if (record.type == XDIAG_RECORD_OPERATION) {
                ASSERT_EQ(record.fields.size(), 1u);
                const uint32_t t = record.word(0);
                EXPECT_EQ(read32(record.fields[0].data.data()), nextId[t]) << "thread " << t;
                nextId[t] = read32(record.fields[0].data.data()) + 1;
            } else if (record.type == XDIAG_RECORD_VARIABLE) {
                ASSERT_EQ(record.fields.size(), 1u);
                EXPECT_EQ(record.text(), "payload");
                EXPECT_EQ(record.fields[0].length, 7u);
            } else {
                EXPECT_EQ(record.type, XDIAG_RECORD_MESSAGE);
                EXPECT_NE(record.text().find(':'), std::string::npos);
            }
        }
    }
    EXPECT_EQ(total, size_t(3 * kThreads * kEach));
    EXPECT_EQ(recordsByThread.size(), size_t(kThreads));
    for (uint32_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(nextId[t], kEach) << "thread " << t;
    }
}

} // namespace
