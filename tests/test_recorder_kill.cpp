// Every record call that returned is in the recorder file after a SIGKILL at any moment. A child process records
// a running number per thread and publishes, in a page it shares with the test, the last number whose call has
// returned; the test kills it at a random count of records, recovers the file and checks that each thread's
// numbers run on without a gap, up to that last number or one beyond it (returned but not yet published), except
// where the recovery reports records lost to an overwritten part. Also while another thread drains, appends to a
// log or rebuilds the buffer, and with a buffer small enough to lap many times before the kill.
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recorder_file.h"
#include "xdiag.h"

namespace {

constexpr int kThreads = 3;
// The thread sanitizer records some fifty times slower, and its rebuilding scenario took 450-570 s of ctest's
// 600 s: under it each kill comes after a quarter of the records at most, which still lands kills everywhere in
// a record and across many laps and rebuilds.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kTargetDivisor = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr uint64_t kTargetDivisor = 4;
#else
constexpr uint64_t kTargetDivisor = 1;
#endif
#else
constexpr uint64_t kTargetDivisor = 1;
#endif
constexpr uint16_t kType = 0x0c01;
constexpr uint32_t kMaxPerThread = 20000000; // a child the test forgot ends by itself
constexpr char kTextPattern[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint32_t kChannelId = XDIAG_BUILTIN_CHANNEL_COUNT + 1; // the child's one registered channel

enum class Disturbance { none, drain, appendLog, rebuild };

struct Scenario {
    const char* name;
    uint32_t bufferSize;
    Disturbance disturbance;
    int kills;
    uint64_t largestTarget; // records of all threads together before the kill
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

struct Shared {
    std::atomic<uint64_t> last[kThreads];
    std::atomic<uint64_t> total;
    std::atomic<uint32_t> threadIds[kThreads];
    std::atomic<bool> documented; // the names and the channel are in the file's document
    std::atomic<uint32_t> rebuilds; // started: each may have emptied the buffer
};

xdiag_trace_channel g_channel = {0, 0, 3, 2, 0, "test/recorder", "Records of the kill test"};

// Texts of 0 to 36 characters, so records differ in size and the parts fill at every offset.
uint32_t text_length(uint32_t number) { return number % (sizeof kTextPattern); }

void record_thread(Shared* shared, int index)
{
    char name[16];
    std::snprintf(name, sizeof name, "recorder-%d", index);
    (void)xdiag_traceSetTaskName(0, name);
    shared->threadIds[index].store(xdiag_trace_getCurrentThreadId());
    char text[sizeof kTextPattern];
    for (uint32_t number = 1; number <= kMaxPerThread; ++number) {
        const uint32_t data[2] = {uint32_t(index), number};
        const uint32_t length = text_length(number);
        std::memcpy(text, kTextPattern, length);
        text[length] = '\0';
        xdiag_traceRecordDataWithText(&g_channel, kType, data, sizeof data, text);
        shared->last[index].store(number, std::memory_order_relaxed);
        shared->total.fetch_add(1, std::memory_order_relaxed);
    }
}

void disturb(Disturbance disturbance, uint32_t bufferSize, Shared* shared)
{
    uint32_t state = 0;
    xstd_stream* sink = nullptr;
    if (disturbance == Disturbance::appendLog) {
        (void)xstd_fileStream_open(&sink, "/dev/null", "wb");
        (void)xdiag_trace_writeLogHeader(sink, &state);
    }
    for (uint32_t round = 0; round < kMaxPerThread; ++round) {
        switch (disturbance) {
        case Disturbance::drain: {
            uint32_t size = 0;
            uint8_t* part = nullptr;
            while (xdiag_trace_getBuffer(&size, &part) >= 0 && size != 0) {
            }
            break;
        }
        case Disturbance::appendLog:
            (void)xdiag_trace_appendLog(sink, &state);
            break;
        case Disturbance::rebuild:
            shared->rebuilds.fetch_add(1);
            (void)xdiag_trace_init(round % 2 == 0 ? bufferSize / 2 : bufferSize, nullptr);
            break;
        case Disturbance::none:
            return;
        }
        sched_yield();
    }
}

[[noreturn]] void run_child(const std::string& path, const Scenario& scenario, Shared* shared)
{
    if (xdiag_trace_openRecorder(path.c_str(), scenario.bufferSize) < 0 || xdiag_trace_ready() < 0) {
        _exit(3);
    }
    xdiag_trace_channel* mine[] = {&g_channel};
    (void)xdiag_trace_registerChannels(1, mine);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(record_thread, shared, i);
    }
    for (int i = 0; i < kThreads; ++i) {
        while (shared->threadIds[i].load() == 0) {
            sched_yield();
        }
    }
    // The names and the channel reach the file with the next build of the document.
    shared->documented.store(xdiag_trace_saveSystemInfo() >= 0);
    disturb(scenario.disturbance, scenario.bufferSize, shared);
    for (std::thread& thread : threads) {
        thread.join();
    }
    _exit(4);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_torn_note(const xdiag_reader::Diagnostic& diagnostic)
{
    return diagnostic.message.find("was being written here when the process ended") != std::string::npos;
}

// Checks one recovery against what the child had published when it died.
void check_recovery(const xdiag_reader::Log& log, const Shared& shared)
{
    for (const xdiag_reader::Diagnostic& diagnostic : log.diagnostics) {
        EXPECT_TRUE(is_torn_note(diagnostic)) << "offset " << diagnostic.offset << ": " << diagnostic.message;
    }
    uint64_t previous[kThreads] = {};
    // Records before the first one in the file were overwritten or went with a rebuild, which may also have left
    // none at all.
    const bool lostAtStart = log.firstSequence.value_or(shared.rebuilds.load() != 0 ? 0 : 1) != 1;
    bool lossSince[kThreads];
    std::fill(std::begin(lossSince), std::end(lossSince), lostAtStart);
    uint64_t skipped = 0;
    for (const xdiag_reader::Record& record : log.records) {
        if (const auto* sync = std::get_if<xdiag_reader::TimeSync>(&record.payload)) {
            if (sync->lostBefore != 0) {
                for (bool& loss : lossSince) {
                    loss = true;
                }
            }
            continue;
        }
        // The library's time-of-day anchors, and its name records of the threads' names and the channel.
        if (record.type == XDIAG_RECORD_TIME_ANCHOR || record.type == XDIAG_RECORD_NAME) {
            continue;
        }
        ASSERT_EQ(record.type, kType) << "offset " << record.offset;
        const auto& raw = std::get<xdiag_reader::Raw>(record.payload);
        ASSERT_GE(raw.words.size(), 2u) << "offset " << record.offset;
        const uint32_t index = raw.words[0];
        const uint32_t number = raw.words[1];
        ASSERT_LT(index, uint32_t(kThreads)) << "offset " << record.offset;
        EXPECT_EQ(record.thread, shared.threadIds[index].load());
        const uint32_t length = text_length(number);
        std::string text(raw.words.size() > 2 ? reinterpret_cast<const char*>(&raw.words[2]) : "",
                         (raw.words.size() - 2) * 4);
        text.append(raw.tail.begin(), raw.tail.end());
        EXPECT_EQ(text.substr(0, length), std::string(kTextPattern, length)) << "offset " << record.offset;
        EXPECT_EQ(text.size() > length ? text[length] : '\0', '\0') << "offset " << record.offset;
        if (previous[index] == 0 && !lossSince[index]) {
            ASSERT_EQ(number, 1u) << "thread " << index << ": its first records are missing";
        }
        if (previous[index] != 0) {
            ASSERT_GT(number, previous[index]) << "thread " << index << " at offset " << record.offset;
            if (!lossSince[index]) {
                ASSERT_EQ(number, previous[index] + 1) << "thread " << index << " at offset " << record.offset;
            }
            skipped += number - previous[index] - 1;
        }
        previous[index] = number;
        lossSince[index] = false;
        ASSERT_LE(number, shared.last[index].load() + 1) << "thread " << index << ": a record that never returned";
    }
    EXPECT_LE(skipped, log.lost);
    for (int i = 0; i < kThreads; ++i) {
        const uint64_t last = shared.last[i].load();
        if (!lossSince[i] && previous[i] != 0) {
            EXPECT_GE(previous[i], last) << "thread " << i << ": records that returned are missing at the end";
        } else if (!lossSince[i]) {
            EXPECT_EQ(last, 0u) << "thread " << i << ": none of its records is in the file";
        }
    }
    if (shared.documented.load()) {
        EXPECT_EQ(log.channelName(kChannelId), "test/recorder");
        EXPECT_EQ(log.threadName(shared.threadIds[0].load()), "recorder-0");
    }
}

class RecorderKill : public testing::TestWithParam<Scenario> {
protected:
    static void SetUpTestSuite()
    {
        // The children inherit the calibrated clock, so their first document does not sleep for a second.
        uint64_t rate = 0;
        xdiag_trace_getTicksPerSecond(&rate);
    }
};

TEST_P(RecorderKill, EveryReturnedRecordIsRecovered)
{
    const Scenario& scenario = GetParam();
    const std::string path = testing::TempDir() + "xdiag_kill_" + scenario.name + "_" + std::to_string(getpid());
    void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    Shared* shared = static_cast<Shared*>(page);
    std::mt19937_64 random(0x5eed0000u + scenario.bufferSize + unsigned(scenario.disturbance));
    int withTornNote = 0;
    for (int round = 0; round < scenario.kills; ++round) {
        new (shared) Shared{};
        const uint64_t target = 1 + random() % (scenario.largestTarget / kTargetDivisor);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            run_child(path, scenario, shared);
        }
        int status = 0;
        bool ended = false;
        const timespec pause = {0, 20000};
        for (uint64_t poll = 0; poll < 50000000 && shared->total.load() < target; ++poll) {
            if (waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                break;
            }
            nanosleep(&pause, nullptr);
        }
        if (!ended) {
            ASSERT_EQ(kill(child, SIGKILL), 0);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "kill " << round << ": the child ended by itself with status " << status;
        const std::vector<uint8_t> bytes = read_file(path);
        const xdiag_reader::Log log = xdiag_reader::readRecorderFile(bytes.data(), bytes.size());
        SCOPED_TRACE("kill " + std::to_string(round) + " after " + std::to_string(target) + " records");
        check_recovery(log, *shared);
        withTornNote += std::any_of(log.diagnostics.begin(), log.diagnostics.end(), is_torn_note);
        if (HasFatalFailure()) {
            break;
        }
    }
    std::printf("%s: %d kills, %d with a record cut off and named\n", scenario.name, scenario.kills, withTornNote);
    std::remove(path.c_str());
    munmap(page, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RecorderKill,
                         testing::Values(Scenario{"quiet", 1 << 20, Disturbance::none, 60, 300000},
                                         Scenario{"draining", 64 << 10, Disturbance::drain, 60, 300000},
                                         Scenario{"appending", 64 << 10, Disturbance::appendLog, 60, 300000},
                                         Scenario{"rebuilding", 64 << 10, Disturbance::rebuild, 60, 300000},
                                         Scenario{"lapping", 1024, Disturbance::none, 60, 300000},
                                         Scenario{"lapping_draining", 1024, Disturbance::drain, 60, 300000}),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

} // namespace
