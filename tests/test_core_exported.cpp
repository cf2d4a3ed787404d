// The exported trace-system record as a client reads it without a lock: after the records of a thread that records
// on its own, and after every drain, log and lifecycle call, recordCount is the number of the next record, the
// write part's cursor ends its records, and lastTimeHigh is the upper counter half of the last time-sync record
// (or -1 after a call that makes the next record write one). What the drain hands out and the reader library
// decodes is the measure of each.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_account.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

constexpr size_t kTextLength = 23;
constexpr uint64_t kSize = 256u << 10;

xdiag_trace_channel g_channel{1, 0, 0, 0, 0, "test/exported", "records of one thread at a time"};

int64_t time_high()
{
    uint64_t now = 0;
    xdiag_trace_getTime64(&now);
    return int64_t(now >> 32);
}

std::string recorder_path()
{
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory != nullptr ? directory : "/tmp") + "/xdiag-core-exported-" +
           std::to_string(getpid()) + ".xrc";
}

// Records `count` numbered texts of writer 0 on a thread of their own, and returns the upper counter half they
// were written in, or -2 when the counter's upper half moved on meanwhile.
int64_t record_alone(uint32_t& next, uint32_t count, bool newThread)
{
    auto records = [&] {
        char text[kTextLength + 1];
        for (uint32_t i = 0; i < count; ++i) {
            record_text(text, kTextLength, 0, next++);
            xdiag_traceRecordWithText(&g_channel, XDIAG_RECORD_MESSAGE, text);
        }
    };
    const int64_t before = time_high();
    if (newThread) {
        std::thread(records).join();
    } else {
        records();
    }
    return time_high() == before ? before : -2;
}

void start()
{
    ASSERT_GE(xdiag_trace_init(kSize, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    xdiag_trace_channel* registered[] = {&g_channel};
    ASSERT_GE(xdiag_trace_registerChannels(1, registered), 0);
    // The channel's name record goes, so the buffer holds nothing of the test's start.
    uint32_t size = 0;
    uint8_t* part = nullptr;
    while (xdiag_trace_getBuffer(&size, &part) >= 0 && size != 0) {
    }
}

TEST(Exported, OneRecordOnAFreshBufferSetsTheTimeHalfOfItsTimeSyncRecord)
{
    start();
    const uint32_t first = __xdiag_trace_system.recordCount;
    uint32_t next = 1;
    const int64_t high = record_alone(next, 1, true);
    const int64_t exported = __xdiag_trace_system.lastTimeHigh;
    EXPECT_NE(exported, -1);
    if (high >= 0) {
        EXPECT_EQ(exported, high);
    }
    const uint32_t afterRecord = __xdiag_trace_system.recordCount;
    StreamAccount account(first, 0);
    drain_into(account, 8);
    expect_no_faults(account);
    EXPECT_EQ(account.drained() - account.library_records(), 1u);
    EXPECT_EQ(afterRecord, first + account.drained());
    EXPECT_EQ(account.last_time_high(), exported) << "the time-sync record the drain handed out";
}

// What a call did to the buffer: kept it, rebuilt it (undrained records are gone), or started the library over
// (the first initialisation after a shutdown numbers records from 1 again).
enum class Outcome { kKept, kRebuilt, kStartedOver };

struct Call {
    const char* name;
    std::function<Outcome(StreamAccount&)> run;
};

std::vector<uint8_t> bytes_of_new_log(const std::function<void(xstd_stream*)>& write)
{
    xstd_stream* log = nullptr;
    EXPECT_GE(xstd_memoryStream_new(&log), 0);
    write(log);
    return take_bytes(log);
}

const std::vector<Call>& calls()
{
    static const std::vector<Call> table = {
        {"no call", [](StreamAccount&) { return Outcome::kKept; }},
        {"one drain call",
         [](StreamAccount& account) {
             drain_into(account, 1);
             return Outcome::kKept;
         }},
        {"a drain loop",
         [](StreamAccount& account) {
             drain_into(account, 8);
             return Outcome::kKept;
         }},
        {"xdiag_trace_saveLog",
         [](StreamAccount& account) {
             const std::vector<uint8_t> log =
                 bytes_of_new_log([](xstd_stream* stream) { EXPECT_GE(xdiag_trace_saveLog(stream), 0); });
             account.add_log(log.data(), log.size());
             return Outcome::kKept;
         }},
        {"xdiag_trace_writeLogHeader and xdiag_trace_appendLog",
         [](StreamAccount& account) {
             const std::vector<uint8_t> log = bytes_of_new_log([](xstd_stream* stream) {
                 uint32_t state = 0;
                 EXPECT_GE(xdiag_trace_writeLogHeader(stream, &state), 0);
                 EXPECT_GE(xdiag_trace_appendLog(stream, &state), 0);
             });
             account.add_log(log.data(), log.size());
             return Outcome::kKept;
         }},
        {"xdiag_trace_ready",
         [](StreamAccount&) {
             EXPECT_GE(xdiag_trace_ready(), 0);
             return Outcome::kKept;
         }},
        {"xdiag_trace_init with the size the buffer has",
         [](StreamAccount&) {
             EXPECT_GE(xdiag_trace_init(kSize, nullptr), 0);
             return Outcome::kKept;
         }},
        {"xdiag_trace_init with another size",
         [](StreamAccount&) {
             EXPECT_GE(xdiag_trace_init(2 * kSize, nullptr), 0);
             return Outcome::kRebuilt;
         }},
        {"xdiag_trace_openRecorder",
         [](StreamAccount&) {
             EXPECT_GE(xdiag_trace_openRecorder(recorder_path().c_str(), uint32_t(kSize)), 0);
             return Outcome::kRebuilt;
         }},
        {"a drain loop in the recorder file",
         [](StreamAccount& account) {
             drain_into(account, 8);
             return Outcome::kKept;
         }},
        {"xdiag_trace_init back onto the heap",
         [](StreamAccount&) {
             EXPECT_GE(xdiag_trace_init(kSize, nullptr), 0);
             std::remove(recorder_path().c_str());
             return Outcome::kRebuilt;
         }},
        {"xdiag_trace_shutdown, xdiag_trace_init and xdiag_trace_ready",
         [](StreamAccount&) {
             EXPECT_GE(xdiag_trace_shutdown(), 0);
             EXPECT_GE(xdiag_trace_init(kSize, nullptr), 0);
             EXPECT_GE(xdiag_trace_ready(), 0);
             return Outcome::kStartedOver;
         }},
    };
    return table;
}

// The write part as the exported record shows it, held against what the drain hands out for it.
struct WritePart {
    const uint8_t* begin;
    size_t filled;

    static WritePart now()
    {
        const xdiag_trace_buffer* part = __xdiag_trace_system.writeBuffer;
        return {part->begin, size_t(part->cursor - part->begin)};
    }
};

TEST(Exported, CountCursorAndTimeHalfAreExactAfterLoneRecordsAndEveryCall)
{
    start();
    (void)drain_parts(8);
    const uint32_t first = __xdiag_trace_system.recordCount;
    uint32_t expected = first;
    uint32_t next = 1;
    StreamAccount account(first, 0);
    bool newThread = false;
    for (int round = 0; round < 2; ++round) {
        for (const Call& call : calls()) {
            SCOPED_TRACE(std::string(newThread ? "records of a new thread" : "records of the main thread") + ", then " +
                         call.name);
            const int64_t high = record_alone(next, 3, newThread);
            // Everything was drained before: the three records open a part, behind its anchor. Where the counter's
            // upper half moved on meanwhile, a record carries a time-sync record, and an anchor too while the clock's
            // rate is not yet known (a slow run meets both).
            expected += 4;
            if (high < 0 && __xdiag_trace_system.recordCount == expected + 1) {
                expected += 1;
            }
            newThread = !newThread;
            EXPECT_EQ(__xdiag_trace_system.recordCount, expected) << "after the records";
            if (high >= 0) {
                EXPECT_EQ(int64_t(__xdiag_trace_system.lastTimeHigh), high) << "after the records";
            }

            const Outcome outcome = call.run(account);
            if (outcome == Outcome::kRebuilt) {
                account.rebuilt();
            }
            if (outcome == Outcome::kStartedOver) {
                expect_no_faults(account);
                expected = 1;
                account = StreamAccount(1, 0);
            }
            EXPECT_EQ(__xdiag_trace_system.recordCount, expected) << "after the call";
            const int32_t timeHigh = __xdiag_trace_system.lastTimeHigh;
            if (high >= 0 && timeHigh != -1) {
                EXPECT_EQ(int64_t(timeHigh), high) << "after the call";
            }

            const WritePart write = WritePart::now();
            bool handedOut = false;
            for (int i = 0; i < 8; ++i) {
                uint32_t size = 0;
                uint8_t* data = nullptr;
                ASSERT_GE(xdiag_trace_getBuffer(&size, &data), 0);
                if (size == 0) {
                    break;
                }
                if (data == write.begin) {
                    handedOut = true;
                    EXPECT_EQ(size_t(size), write.filled) << "the write part's cursor";
                }
                account.add_part(data, size);
            }
            if (!handedOut) {
                EXPECT_EQ(write.filled, 0u) << "the write part's cursor shows records the drain does not hand out";
            }
            expect_no_faults(account);
            // Records a rebuild took show as lost only at the time-sync record of the next part handed out.
            if (outcome == Outcome::kKept) {
                EXPECT_EQ(account.next_sequence(), __xdiag_trace_system.recordCount) << "drained up to the count";
            }
        }
    }
    std::remove(recorder_path().c_str());
}

} // namespace
