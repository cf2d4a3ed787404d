// Test helper for the scenarios that record from many threads: records that carry their writer and a running
// number, the decoded stream checked against them through the reader library (each drained part or log decoded as
// a user's reader would, never walked by the test), a watchdog that fails a scenario which stops moving instead of
// letting it hang, and the processor set the scenario runs on.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "log_stream.h"
#include "xdiag.h"

namespace xdiag_test {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Record counts and run times of a scenario: the sanitizers slow every call down by ten times and more, and the
// scenarios need the same interleavings, not the same volume.
inline uint32_t scaled(uint32_t plain) { return kSanitized ? std::max<uint32_t>(plain / 8, 1) : plain; }

// Fails the test process when the scenario has not ended `seconds` after it began: a record call or a drain that
// waits for good would otherwise hold the test until ctest's timeout, and say nothing about where it stopped.
class Watchdog {
public:
    Watchdog(const char* scenario, int seconds) : scenario_(scenario)
    {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return ended_; })) {
                std::fprintf(stderr, "%s: still running after %d s: a record call or a drain does not return\n",
                             scenario_, seconds);
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    const char* scenario_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool ended_ = false;
    std::thread thread_;
};

// Restricts the calling thread, and so every thread it starts from now on, to `count` of the processors it may run
// on (all of them when it has fewer). Which ones depends on the process id, so that scenarios the test runner
// starts side by side do not all crowd onto the same few. Returns how many it runs on.
inline int run_on_processors(int count)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 0;
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus.push_back(cpu);
        }
    }
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    const size_t taken = std::min(cpus.size(), size_t(count));
    const size_t first = cpus.empty() ? 0 : size_t(getpid()) % cpus.size();
    for (size_t i = 0; i < taken; ++i) {
        CPU_SET(cpus[(first + i) % cpus.size()], &chosen);
    }
    return sched_setaffinity(0, sizeof chosen, &chosen) == 0 ? int(taken) : 0;
}

// The text of a writer's record: the writer's number and the record's, padded to `length` characters, so that a
// scenario chooses how many records fill a part.
inline void record_text(char* out, size_t length, uint32_t writer, uint32_t number)
{
    const int used = std::snprintf(out, length + 1, "w%u n%u ", unsigned(writer), unsigned(number));
    for (size_t i = size_t(used); i < length; ++i) {
        out[i] = 'x';
    }
    out[length] = '\0';
}

// The longest time one call of a thread took, for a stall detector.
class LongestCall {
public:
    template <typename Call>
    void time(Call&& call)
    {
        const auto start = std::chrono::steady_clock::now();
        call();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double seen = longest_.load(std::memory_order_relaxed);
        while (seconds > seen && !longest_.compare_exchange_weak(seen, seconds, std::memory_order_relaxed)) {
        }
    }
    double seconds() const { return longest_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> longest_{0};
};

// The stream as the drain client sees it, fed in drain order: every piece decoded through the reader library, the
// time-sync records' numbers followed across pieces, and each writer's records checked to come in the order they
// were written. A gap in the numbers is a loss; `wholePartRecords` is how many records a part that overwriting
// could have taken holds at least, so a smaller gap that no rebuild explains is a record lost while its part was
// not overwritten.
class StreamAccount {
public:
    StreamAccount(uint32_t firstSequence, uint64_t wholePartRecords)
        : expected_(firstSequence), wholePartRecords_(wholePartRecords)
    {
    }

    // What one xdiag_trace_getBuffer call handed out. Pieces are decoded together, as a reader of drained parts
    // takes them, up to the next that opens with a time-sync record, or the next log, rebuild or finish().
    void add_part(const uint8_t* data, size_t size)
    {
        uint32_t first = 0;
        if (size >= 4) {
            std::memcpy(&first, data, 4);
        }
        if (first == XDIAG_TIMESYNC_WORD) {
            finish();
        }
        pending_.insert(pending_.end(), data, data + size);
    }
    // A TRC1 log: saveLog's, or a header and what appendLog added behind it.
    void add_log(const uint8_t* data, size_t size)
    {
        finish();
        add(data, size, true);
    }
    // The buffer was rebuilt: the records it held undrained are lost, whatever their number.
    void rebuilt()
    {
        finish();
        rebuilt_ = true;
    }
    // Decodes what was handed out since the last log or rebuild; the counts below are complete after it.
    void finish()
    {
        if (!pending_.empty()) {
            add(pending_.data(), pending_.size(), false);
            pending_.clear();
        }
    }

    // Every record handed out, the library's own among them.
    uint64_t drained() const { return drained_; }
    uint64_t library_records() const { return library_; }
    uint64_t lost() const { return lost_; }
    uint32_t next_sequence() const { return expected_; }
    uint64_t unexplained() const { return unexplained_; }
    const std::vector<std::string>& faults() const { return faults_; }
    const std::unordered_map<uint32_t, uint32_t>& records_of() const { return count_; }
    const std::unordered_map<uint32_t, uint32_t>& last_of() const { return last_; }
    // Upper counter half of the last time-sync record, -1 before one.
    int64_t last_time_high() const { return timeHigh_; }

private:
    void fault(const std::string& what)
    {
        if (faults_.size() < 10) {
            faults_.push_back(what);
        }
    }

    // Reads one log or run of parts record by record, so that no more than its bytes are held at once.
    void add(const uint8_t* data, size_t size, bool container)
    {
        xdiag_reader::MemorySource source(data, size);
        xdiag_reader::StreamOptions options;
        options.container = container;
        xdiag_reader::LogStream stream(source, options);
        if (stream.open()) {
            xdiag_reader::RecordView view;
            xdiag_reader::Record record;
            while (stream.next(view)) {
                if (view.isTimeSync()) {
                    time_sync(view.channel, view.thread);
                    continue;
                }
                stream.decode(view, record);
                take(record);
            }
        }
        for (const xdiag_reader::Diagnostic& diagnostic : stream.log().diagnostics) {
            fault("reader at offset " + std::to_string(diagnostic.offset) + ": " + diagnostic.message);
        }
    }

    void time_sync(uint32_t sequence, uint32_t upper)
    {
        timeHigh_ = upper;
        const uint32_t gap = sequence - expected_;
        if (gap >= 0x80000000u) {
            fault("a time-sync record numbers the next record " + std::to_string(sequence) +
                  ", which was handed out already (" + std::to_string(expected_) + " was next)");
        } else if (gap != 0) {
            lost_ += gap;
            if (!rebuilt_ && gap < wholePartRecords_) {
                unexplained_ += gap;
            }
        }
        expected_ = sequence;
    }

    void take(const xdiag_reader::Record& record)
    {
        rebuilt_ = false;
        ++expected_;
        ++drained_;
        // The library's own records (time-of-day anchors, late names) are numbered like any other.
        if (record.type == XDIAG_RECORD_TIME_ANCHOR || record.type == XDIAG_RECORD_NAME) {
            ++library_;
            return;
        }
        const auto* message = std::get_if<xdiag_reader::Message>(&record.payload);
        unsigned writer = 0;
        unsigned number = 0;
        if (message == nullptr || std::sscanf(message->text.c_str(), "w%u n%u", &writer, &number) != 2) {
            fault("a record at offset " + std::to_string(record.offset) + " carries no writer's text");
            return;
        }
        uint32_t& last = last_[writer];
        if (number <= last) {
            fault("writer " + std::to_string(writer) + "'s record " + std::to_string(number) + " came after its " +
                  std::to_string(last));
        }
        last = number;
        ++count_[writer];
    }

    std::vector<uint8_t> pending_;
    uint32_t expected_;
    uint64_t wholePartRecords_;
    bool rebuilt_ = false;

    uint64_t drained_ = 0;
    uint64_t library_ = 0;
    uint64_t lost_ = 0;
    uint64_t unexplained_ = 0;
    int64_t timeHigh_ = -1;
    std::vector<std::string> faults_;
    std::unordered_map<uint32_t, uint32_t> last_;
    std::unordered_map<uint32_t, uint32_t> count_;
};

inline void expect_no_faults(StreamAccount& account)
{
    account.finish();
    for (const std::string& fault : account.faults()) {
        ADD_FAILURE() << fault;
    }
}

// The numbers the library gave out (`written`) are the writers' record calls less the dropped ones, and the
// library's own records: those drained, and any among the lost records.
inline void expect_calls_numbered(const StreamAccount& account, uint64_t calls, uint64_t written, uint64_t dropped)
{
    const uint64_t placed = calls - dropped + account.library_records();
    if (account.lost() == 0) {
        EXPECT_EQ(written, placed) << "nothing lost: every library record was drained";
    }
    EXPECT_GE(written, placed) << calls << " calls, " << dropped << " dropped";
    EXPECT_LE(written, placed + account.lost()) << calls << " calls, " << dropped << " dropped";
}

// Writers 0 to writers - 1 each had all their records 1 to `each` handed out.
inline void expect_every_record_of(const StreamAccount& account, uint32_t writers, uint32_t each)
{
    std::string incomplete;
    for (uint32_t w = 0; w < writers; ++w) {
        const auto count = account.records_of().find(w);
        const auto last = account.last_of().find(w);
        const uint32_t seen = count == account.records_of().end() ? 0 : count->second;
        const uint32_t latest = last == account.last_of().end() ? 0 : last->second;
        if (seen != each || latest != each) {
            incomplete += " " + std::to_string(w) + ": " + std::to_string(seen) + " up to " + std::to_string(latest);
        }
    }
    EXPECT_TRUE(incomplete.empty()) << "writers with records missing (writer: records, up to number):"
                                    << incomplete;
}

// Hands what up to `limit` drain calls give to the account, until a call gives nothing; each call is timed when
// `calls` is given.
inline void drain_into(StreamAccount& account, int limit, LongestCall* calls = nullptr)
{
    for (int i = 0; i < limit; ++i) {
        uint32_t size = 0;
        uint8_t* data = nullptr;
        auto call = [&] { EXPECT_GE(xdiag_trace_getBuffer(&size, &data), 0); };
        if (calls != nullptr) {
            calls->time(call);
        } else {
            call();
        }
        if (size == 0) {
            return;
        }
        account.add_part(data, size);
    }
}

// The drain client beside the writers: takes up to the four parts every millisecond, timing each call.
class DrainThread {
public:
    explicit DrainThread(StreamAccount& account)
        : thread_([this, &account] {
              while (!done_.load()) {
                  drain_into(account, XDIAG_BUFFER_PARTS, &calls_);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~DrainThread() { stop(); }
    DrainThread(const DrainThread&) = delete;
    DrainThread& operator=(const DrainThread&) = delete;

    // Ends after the round under way.
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    double longest_call() const { return calls_.seconds(); }

private:
    std::atomic<bool> done_{false};
    LongestCall calls_;
    std::thread thread_;
};

// Copies of the parts one drain loop hands out, at most `limit` of them, so a loop that would not end is cut off.
inline std::vector<std::vector<uint8_t>> drain_parts(int limit)
{
    std::vector<std::vector<uint8_t>> parts;
    for (int i = 0; i < limit; ++i) {
        uint32_t size = 0;
        uint8_t* data = nullptr;
        if (xdiag_trace_getBuffer(&size, &data) < 0 || size == 0) {
            break;
        }
        parts.emplace_back(data, data + size);
    }
    return parts;
}

// The bytes of a memory stream, which is closed.
inline std::vector<uint8_t> take_bytes(xstd_stream* stream)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    (void)xstd_memoryStream_getBytes(stream, &data, &size);
    std::vector<uint8_t> bytes(data, data + size);
    xstd_stream_close(stream);
    return bytes;
}

} // namespace xdiag_test
