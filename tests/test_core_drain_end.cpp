// The drain loop the header recommends, "call until *size comes back 0", while threads record without pause: it
// must end, having handed out no more than the buffer held when it began and the part being written then, and so
// must the log calls, which drain the same way. A loop that chases the writers would go on for as long as they do.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_account.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

constexpr size_t kTextLength = 23;
constexpr uint64_t kRecordBytes = 40;
constexpr uint64_t kBufferSize = 1u << 20;
constexpr uint64_t kPartSize = kBufferSize / XDIAG_BUFFER_PARTS;
constexpr int kLoops = 20;

xdiag_trace_channel g_channel{1, 0, 0, 0, 0, "test/drain-end", "records while the drain loop runs"};

class DrainEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(xdiag_trace_init(kBufferSize, nullptr), 0);
        ASSERT_GE(xdiag_trace_ready(), 0);
        xdiag_trace_channel* registered[] = {&g_channel};
        ASSERT_GE(xdiag_trace_registerChannels(1, registered), 0);
        (void)drain_parts(8);
        for (uint32_t w = 0; w < 8; ++w) {
            writers_.emplace_back([this, w] {
                char text[kTextLength + 1];
                for (uint32_t n = 1; !stop_.load(std::memory_order_relaxed); ++n) {
                    record_text(text, kTextLength, w, n);
                    xdiag_traceRecordWithText(&g_channel, XDIAG_RECORD_MESSAGE, text);
                }
            });
        }
        // The writers are under way before the first loop begins.
        while (__atomic_load_n(&__xdiag_trace_system.recordCount, __ATOMIC_RELAXED) < 10000) {
            std::this_thread::yield();
        }
    }

    void TearDown() override
    {
        stop_ = true;
        for (std::thread& writer : writers_) {
            writer.join();
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> writers_;
};

TEST_F(DrainEnd, DrainLoopEndsWhileWritersGoOn)
{
    Watchdog watchdog("DrainEnd.DrainLoop", 120);
    for (int loop = 0; loop < kLoops; ++loop) {
        uint64_t bytes = 0;
        int calls = 0;
        bool ended = false;
        // The loop only copies, as a client that writes the parts out would; they are read once it has ended.
        std::vector<std::vector<uint8_t>> parts;
        while (bytes <= kBufferSize + kPartSize) {
            uint32_t size = 0;
            uint8_t* data = nullptr;
            ASSERT_GE(xdiag_trace_getBuffer(&size, &data), 0);
            ++calls;
            if (size == 0) {
                ended = true;
                break;
            }
            bytes += size;
            parts.emplace_back(data, data + size);
        }
        for (const std::vector<uint8_t>& part : parts) {
            uint32_t first = 0;
            std::memcpy(&first, part.data(), 4);
            EXPECT_EQ(first, XDIAG_TIMESYNC_WORD) << "a part handed out does not open with a time-sync record";
            StreamAccount piece(0, 0);
            piece.add_part(part.data(), part.size());
            expect_no_faults(piece);
        }
        EXPECT_TRUE(ended) << "loop " << loop << " had handed out " << bytes << " bytes in " << calls
                           << " calls and had not ended: more than the buffer and one part";
        if (!ended) {
            break;
        }
    }
}

TEST_F(DrainEnd, LogCallsEndWhileWritersGoOn)
{
    Watchdog watchdog("DrainEnd.LogCalls", 120);
    for (int loop = 0; loop < kLoops; ++loop) {
        xstd_stream* saved = nullptr;
        ASSERT_GE(xstd_memoryStream_new(&saved), 0);
        ASSERT_GE(xdiag_trace_saveLog(saved), 0);
        const std::vector<uint8_t> log = take_bytes(saved);
        StreamAccount saves(0, 0);
        saves.add_log(log.data(), log.size());
        expect_no_faults(saves);
        EXPECT_LE(saves.drained() * kRecordBytes, kBufferSize + kPartSize) << "saveLog took more than it held";

        xstd_stream* appended = nullptr;
        uint32_t state = 0;
        ASSERT_GE(xstd_memoryStream_new(&appended), 0);
        ASSERT_GE(xdiag_trace_writeLogHeader(appended, &state), 0);
        const uint8_t* data = nullptr;
        size_t headerSize = 0;
        ASSERT_GE(xstd_memoryStream_getBytes(appended, &data, &headerSize), 0);
        ASSERT_GE(xdiag_trace_appendLog(appended, &state), 0);
        const std::vector<uint8_t> appendedLog = take_bytes(appended);
        EXPECT_LE(appendedLog.size() - headerSize, kBufferSize + kPartSize) << "appendLog took more than it held";
        StreamAccount appends(0, 0);
        appends.add_log(appendedLog.data(), appendedLog.size());
        expect_no_faults(appends);
    }
}

} // namespace
