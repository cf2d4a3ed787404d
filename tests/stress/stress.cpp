// Concurrency stress: named emitting threads write every record kind with their own running counter while other
// threads drain into a TRC1 log, switch channels, rename tasks, set host identity and signals, and build and
// read the system-information document; a signaller interrupts the emitters with a handler that records, and a
// forker forks children that record and exit. The log is then decoded with the project's reader and every record
// is accounted for: seen in the log, or lost where the time-sync sequence numbers show a gap; and the log is in
// time order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <csignal>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "forked_child.h"
#include "log_reader.h"
#include "xdiag.h"

namespace {

constexpr int kEmitters = 8;
constexpr uint16_t kPairField = 0x20;    // caller field type: the emitter's index and counter
constexpr uint16_t kDataRecord = 0xc1;   // caller record type of xdiag_traceRecordDataWithText
constexpr uint16_t kAllocRecord = 0xc2;  // caller record type of xdiag_traceAllocateFree
constexpr uint16_t kCapturedField = 0x30;
constexpr uint16_t kSignalRecord = 0xc3; // written by the signal handler on an emitter's thread
constexpr uint16_t kChildRecord = 0xc4;  // written by a forked child
constexpr uint16_t kClosingRecord = 0xc5; // the rebuild run's last record, behind the last rebuild
constexpr int kKinds = 12;
constexpr int kForks = 20;

struct Options {
    uint64_t bufferSize = 128u << 20;
    uint32_t recordsPerThread = 100000;
    uint32_t drainEvery = 0; // records written between two appends; 0: append as often as possible
    std::string logFile; // empty: a memory stream
    int expectLoss = -1; // -1: either, 0: nothing may be lost, 1: something must be lost
    uint32_t rebuilds = 0; // non-zero: the rebuild run instead, with this many buffer rebuilds
};

void usage()
{
    std::printf("usage: xdiag_stress [--buffer BYTES] [--records-per-thread N] [--drain-every RECORDS]\n"
                "                    [--log-file PATH] [--expect-loss | --expect-no-loss]\n"
                "Runs 8 emitting threads beside a draining, a switching, a renaming and a document thread, then\n"
                "decodes the log and checks that every record is well formed and accounted for. Exit 0: passed,\n"
                "1: a check failed, 2: bad arguments.\n"
                "       xdiag_stress --rebuilds N [--buffer BYTES] [--records-per-thread N] [--log-file PATH]\n"
                "Rebuilds the buffer N times, between BYTES and twice that, while emitters write and a service\n"
                "thread appends to the log, then checks that the log decodes and holds each emitter's records in\n"
                "order.\n");
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--buffer" && hasValue) {
            options.bufferSize = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--records-per-thread" && hasValue) {
            options.recordsPerThread = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (argument == "--drain-every" && hasValue) {
            options.drainEvery = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (argument == "--log-file" && hasValue) {
            options.logFile = argv[++i];
        } else if (argument == "--rebuilds" && hasValue) {
            options.rebuilds = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (argument == "--expect-loss") {
            options.expectLoss = 1;
        } else if (argument == "--expect-no-loss") {
            options.expectLoss = 0;
        } else if (argument == "--help") {
            usage();
            std::exit(0);
        } else {
            return false;
        }
    }
    return options.recordsPerThread > 0;
}

std::atomic<int> g_failures{0};
// Records the emitters have written so far, for a drain that waits for the buffer to be lapped.
std::atomic<uint64_t> g_recordsWritten{0};

// Record calls the signal handler made; those that interrupted a record call are dropped and counted apart.
std::atomic<uint64_t> g_signalRecords{0};
// Name records the library writes for the tasks named and the channels registered while it is active.
std::atomic<uint64_t> g_nameRecords{0};
xdiag_trace_channel g_signalled = {1, 0, 3, 0, 1, "stress/signal", "records written by a signal handler"};

void on_signal(int)
{
    const int saved = errno;
    g_signalRecords.fetch_add(1, std::memory_order_relaxed);
    xdiag_traceRecordWithText(&g_signalled, kSignalRecord, "signal");
    errno = saved;
}

void failure(const std::string& what)
{
    if (g_failures.fetch_add(1) < 20) {
        std::fprintf(stderr, "stress: %s\n", what.c_str());
    }
}

// Channels the emitters write on. The switcher turns all of them on and off all the time; the record calls do
// not look at the switch word, so every record is written whatever the switch says. Only the printf form tests
// it, and it writes on its own channel that nobody switches.
xdiag_trace_channel g_switched[3] = {
    {1, 0, 3, 0, 1, "stress/switched/a", "switched while records are written"},
    {1, 0, 3, 0, 1, "stress/switched/b", "switched while records are written"},
    {1, 0, 3, 0, 1, "stress/switched/c", "switched while records are written"},
};
xdiag_trace_channel g_printf = {1, 0, 3, 0, 1, "stress/printf", "formatted messages; never switched"};
xdiag_trace_channel* const g_emitted[] = {&g_switched[0], &g_switched[1], &g_switched[2], &xdiag_trAcqCycle,
                                          &xdiag_trAcqTrigger};

struct Pair {
    uint32_t index;
    uint32_t counter;
};

class Emitter {
public:
    Emitter(uint32_t index, uint32_t records) : index_(index), records_(records) {}

    // Emits records until `records_` have been written; `counter_` counts the records written so far, and every
    // record carries the number it was written as.
    void run()
    {
        timeline_ = reinterpret_cast<xdiag_trace_timeline*>(block_);
        timeline_->capacity = 4;
        while (counter_ < records_) {
            emit(counter_ % kKinds);
        }
    }

    uint32_t written() const { return counter_; }
    uint32_t switchedOn() const { return switchedOn_; }

private:
    void emit(uint32_t kind)
    {
        const uint32_t n = counter_ + 1;
        const xdiag_trace_channel* channel = g_emitted[n % (sizeof g_emitted / sizeof g_emitted[0])];
        // Emitting code tests the switch word as the switcher changes it; the answer only decides nothing here.
        switchedOn_ += uint32_t(xdiag_traceIsOn(channel));
        const Pair pair{index_, n};
        const std::string name = "e" + std::to_string(index_);
        const std::string number = std::to_string(n);
        switch (kind) {
        case 0:
            xdiag_traceRecordWithText(channel, XDIAG_RECORD_MESSAGE, (name + " n=" + number).c_str());
            break;
        case 1:
            xdiag_traceRecordDataWithText(channel, kDataRecord, &pair, sizeof pair, "data");
            break;
        case 2: {
            const xdiag_trace_field fields[2] = {{sizeof pair, kPairField, &pair}, {4, XDIAG_FIELD_TEXT, "arg"}};
            xdiag_traceMessageArgs(channel, "arguments", 2, fields);
            break;
        }
        case 3:
            xdiag_tracePrintf(&g_printf, "p%u n=%u", unsigned(index_), unsigned(n));
            break;
        case 4: {
            const xdiag_trace_field field{sizeof pair, kPairField, &pair};
            xdiag_traceOperation(channel, index_, &pair, &field, nullptr);
            break;
        }
        case 5:
            xdiag_traceOperationID(channel, index_, nullptr, n);
            break;
        case 6:
            xdiag_traceOperationName(channel, index_, nullptr, name.c_str(), number.c_str());
            break;
        case 7:
            xdiag_traceVariable(channel, name.c_str(), kPairField, sizeof pair, &pair);
            break;
        case 8:
            xdiag_traceVariableString8(channel, name.c_str(), number.c_str());
            break;
        case 9:
            xdiag_traceAllocateFree(channel, kAllocRecord, index_, n, 0, 0);
            break;
        case 10:
            xdiag_traceIpData(channel, index_, n, int32_t(n & 1), kCapturedField, 16, 16, "captured payload");
            break;
        default:
            timeline(channel, name);
            return;
        }
        count_record();
    }

    // A batch of two samples, written by the data call. An event writes a batch of its own when the counter's
    // upper half moves on; the block's batch number tells, and that record carried the counter of its time.
    void timeline(const xdiag_trace_channel* channel, const std::string& name)
    {
        xdiag_traceTimelineStart(channel, timeline_, name.c_str());
        for (int32_t value = 0; value < 2; ++value) {
            timeline_->reserved = int32_t(counter_ + 1);
            const uint32_t batch = timeline_->sequence;
            uint64_t now = 0;
            xdiag_trace_getTime64(&now);
            xdiag_traceTimelineEvent(channel, timeline_, value, &now);
            if (timeline_->sequence != batch) {
                count_record();
            }
        }
        timeline_->reserved = int32_t(counter_ + 1);
        xdiag_traceTimelineData(channel, timeline_);
        count_record();
    }

    void count_record()
    {
        ++counter_;
        g_recordsWritten.fetch_add(1, std::memory_order_relaxed);
    }

    uint32_t index_;
    uint32_t records_;
    uint32_t counter_ = 0;
    uint32_t switchedOn_ = 0;
    xdiag_trace_timeline* timeline_ = nullptr;
    alignas(xdiag_trace_timeline) uint8_t block_[sizeof(xdiag_trace_timeline) + 4 * sizeof(xdiag_trace_timelineSample)];
};

// The emitter and counter a record carries, by its kind; false when the record has none of the kinds written.
bool carried(const xdiag_reader::Record& record, uint32_t& index, uint32_t& counter)
{
    using namespace xdiag_reader;
    auto pairOf = [&](const Field& field) {
        if (field.type != kPairField || field.data.size() != sizeof(Pair)) {
            return false;
        }
        Pair pair;
        std::memcpy(&pair, field.data.data(), sizeof pair);
        index = pair.index;
        counter = pair.counter;
        return true;
    };
    auto nameAndNumber = [&](const std::string& name, const std::string& number) {
        return std::sscanf(name.c_str(), "e%" SCNu32, &index) == 1 &&
               std::sscanf(number.c_str(), "%" SCNu32, &counter) == 1;
    };
    auto text = [](const Field& field) {
        return std::string(field.data.begin(), std::find(field.data.begin(), field.data.end(), uint8_t(0)));
    };
    if (const auto* message = std::get_if<Message>(&record.payload)) {
        if (message->withArguments) {
            return message->arguments.size() == 2 && pairOf(message->arguments[0]);
        }
        return std::sscanf(message->text.c_str(), "%*c%" SCNu32 " n=%" SCNu32, &index, &counter) == 2;
    }
    if (const auto* raw = std::get_if<Raw>(&record.payload)) {
        if ((record.type == kDataRecord || record.type == kAllocRecord) && raw->words.size() >= 2) {
            index = raw->words[0];
            counter = raw->words[1];
            return true;
        }
        return false;
    }
    if (const auto* operation = std::get_if<Operation>(&record.payload)) {
        index = operation->code;
        if (operation->fields.size() == 1 && operation->fields[0].type == kPairField) {
            return operation->object.has_value() && pairOf(operation->fields[0]);
        }
        if (operation->fields.size() == 1 && operation->fields[0].type == XDIAG_FIELD_ID &&
            operation->fields[0].data.size() == 4) {
            std::memcpy(&counter, operation->fields[0].data.data(), 4);
            return true;
        }
        return operation->fields.size() == 2 && nameAndNumber(text(operation->fields[0]), text(operation->fields[1]));
    }
    if (const auto* variable = std::get_if<Variable>(&record.payload)) {
        if (variable->value.type == kPairField) {
            return pairOf(variable->value);
        }
        return variable->value.type == XDIAG_FIELD_TEXT && nameAndNumber(variable->name, text(variable->value));
    }
    if (const auto* network = std::get_if<NetworkData>(&record.payload)) {
        index = network->first;
        counter = network->second;
        return network->data.type == kCapturedField && network->data.data.size() == 16;
    }
    if (const auto* timeline = std::get_if<Timeline>(&record.payload)) {
        counter = timeline->reserved;
        return std::sscanf(timeline->name.c_str(), "e%" SCNu32, &index) == 1;
    }
    return false;
}

// The drain client: appends the filled parts to the log until told to stop. With `every` set it waits for that
// many records between appends, so a buffer that holds fewer is certain to be lapped, however fast the machine.
void drain(xstd_stream* log, uint32_t* state, const std::atomic<bool>& stop, uint32_t every)
{
    uint64_t drainedAt = 0;
    while (!stop.load()) {
        if (every != 0 && g_recordsWritten.load(std::memory_order_relaxed) - drainedAt < every) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        drainedAt = g_recordsWritten.load(std::memory_order_relaxed);
        if (xdiag_trace_appendLog(log, state) < 0) {
            failure("appending to the log failed");
            return;
        }
        std::this_thread::yield();
    }
}

// Channels registered while records are written: the registry grows under the emitters and the document.
constexpr int kLateChannels = 50;
xdiag_trace_channel g_late[kLateChannels];
std::string g_lateNames[kLateChannels];

// Switches the emitters' channels, and a whole group of built-ins, by id and by name, looks them up, and
// registers more channels now and then.
void switcher(const std::atomic<bool>& stop)
{
    std::vector<int32_t> ids;
    for (xdiag_trace_channel* channel : g_emitted) {
        ids.push_back(__atomic_load_n(&channel->id, __ATOMIC_RELAXED));
    }
    for (int32_t round = 0; !stop.load(); ++round) {
        const int32_t value = round & 1;
        if (xdiag_trace_enableChannels(int32_t(ids.size()), ids.data(), value) < 0 ||
            xdiag_trace_enableChannelsByName("stress/switched/*", 1 - value) < 0 ||
            xdiag_trace_enableChannelsByName("acq/*", value) < 0 ||
            xdiag_trace_enableChannelsByName("stress/switched/b", value ? XDIAG_CHANNEL_ON_MARKED : 0) < 0) {
            failure("switching failed");
        }
        xdiag_trace_channel* found = nullptr;
        if (xdiag_trace_getChannelById(ids[size_t(round) % ids.size()], &found) < 0 || found == nullptr) {
            failure("a channel was not found by its id");
        }
        if (xdiag_trace_getChannelByName("stress/printf", &found) < 0 || found != &g_printf) {
            failure("a channel was not found by its name");
        }
        if (round % 16 == 0 && round / 16 < kLateChannels) {
            const int32_t late = round / 16;
            g_lateNames[late] = "stress/late/" + std::to_string(late);
            g_late[late] = {1, 0, 4, 2, 1, g_lateNames[late].c_str(), "registered while records are written"};
            xdiag_trace_channel* descriptor = &g_late[late];
            g_nameRecords.fetch_add(1);
            if (xdiag_trace_registerChannels(1, &descriptor) < 0 ||
                __atomic_load_n(&g_late[late].id, __ATOMIC_RELAXED) == 0) {
                failure("registering a channel failed");
            }
        }
    }
}

// Renames the emitters and itself, and sets host identity and signals; reads names back without a lock.
void renamer(const std::atomic<bool>& stop, const uint32_t (&threads)[kEmitters])
{
    for (uint32_t round = 0; !stop.load(); ++round) {
        const uint32_t emitter = round % kEmitters;
        const std::string name = "emitter-" + std::to_string(emitter) + "-r" + std::to_string(round);
        g_nameRecords.fetch_add(round % 5 == 0 ? 3 : 2);
        if (xdiag_traceSetTaskName(threads[emitter], name.c_str()) < 0 ||
            xdiag_traceSetTaskName(0, "renamer") < 0 || (round % 5 == 0 && xdiag_traceClearTaskName(0) < 0)) {
            failure("naming a task failed");
        }
        const std::string host = "stress-host-" + std::to_string(round);
        if (xdiag_trace_setHostName(host.c_str(), "1.0") < 0 ||
            xdiag_trace_setSignals(round % 7 == 0 ? "" : ("signals " + std::to_string(round)).c_str()) < 0) {
            failure("setting host identity or signals failed");
        }
        if (xdiag_trace_setSignals(std::string(300, 's').c_str()) != XDIAG_E_SIGNALS_TOO_LONG) {
            failure("a signals text of 300 characters was not refused");
        }
        // Only the slot is looked up here: its text may change under a reader, and is checked at the end.
        const char* stored = nullptr;
        (void)xdiag_trace_getTaskNameById(threads[(round + 3) % kEmitters], &stored);
        if (stored == nullptr) {
            failure("an emitter's name was not found by the lock-free lookup");
        }
    }
}

// Builds the document and reads it in each of its forms; every one must parse.
void documenter(const std::atomic<bool>& stop, uint32_t& documents)
{
    while (!stop.load()) {
        xstd_vector8 vector;
        if (xstd_vector8_constructEmpty(&vector) < 0) {
            failure("no vector");
            return;
        }
        int32_t size = 0;
        const uint8_t* block = nullptr;
        if (xdiag_trace_saveSystemInfo() < 0 || xdiag_trace_getSystemInfoJSON(&vector) < 0 ||
            xdiag_trace_getSystemInfo(&size, &block) < 0) {
            failure("building or getting the document failed");
        }
        if (!nlohmann::json::accept(vector.data, vector.data + vector.size)) {
            failure("the document is not valid JSON");
        }
        uint32_t tag = 0;
        if (block == nullptr || size < 8 || (std::memcpy(&tag, block, 4), tag) != XDIAG_SYSINFO_TAG) {
            failure("the cached block does not start with its tag");
        }
        (void)xstd_vector8_destruct(&vector);
        xstd_stream* stream = nullptr;
        const uint8_t* bytes = nullptr;
        size_t count = 0;
        if (xstd_memoryStream_new(&stream) < 0 || xdiag_trace_writeSystemInfoJSON(stream) < 0 ||
            xstd_memoryStream_getBytes(stream, &bytes, &count) < 0 || !nlohmann::json::accept(bytes, bytes + count)) {
            failure("the document written to a stream is not valid JSON");
        }
        xstd_stream_close(stream);
        ++documents;
    }
}

// Interrupts the emitters that still run, one after the other, until all are done.
void signaller(const std::vector<pthread_t>& targets, const std::atomic<bool> (&done)[kEmitters],
               std::atomic<bool>& stopped, uint64_t& sent)
{
    for (bool any = true; any;) {
        any = false;
        for (size_t i = 0; i < targets.size(); ++i) {
            if (!done[i].load()) {
                any = true;
                if (pthread_kill(targets[i], SIGUSR1) == 0) {
                    ++sent;
                }
            }
        }
        std::this_thread::yield();
    }
    stopped.store(true);
}

// The child of a fork: its locks work and its record carries its own thread id, or it exits with 1. A child that
// hangs is stopped by its alarm, which the parent reports.
[[noreturn]] void forked_child()
{
    alarm(60);
    xdiag_traceRecordWithText(&g_signalled, kChildRecord, "child");
    const uint32_t self = xdiag_trace_getCurrentThreadId();
    const bool found = xdiag_test::drained_parts_hold_record(kChildRecord, sizeof "child", self);
    const bool named = xdiag_traceSetTaskName(0, "child") >= 0;
    _exit(found && named && self == uint32_t(getpid()) ? 0 : 1);
}

// Forks while the emitters record; every child must finish on its own.
void forker(int& children)
{
    for (int i = 0; i < kForks; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            forked_child();
        }
        if (child < 0) {
            failure("fork failed");
            return;
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failure(WIFSIGNALED(status) ? "a forked child hung or crashed"
                                        : "a forked child's lock or thread id was wrong");
        }
        ++children;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The log the service thread appends to: in memory, or the file --log-file names; its header is written.
bool start_log(const Options& options, xstd_stream*& log, uint32_t& state)
{
    const int32_t opened = options.logFile.empty() ? xstd_memoryStream_new(&log)
                                                   : xstd_fileStream_open(&log, options.logFile.c_str(), "wb");
    if (opened < 0 || xdiag_trace_writeLogHeader(log, &state) < 0) {
        std::fprintf(stderr, "stress: the log could not be started\n");
        return false;
    }
    return true;
}

std::vector<uint8_t> log_bytes(xstd_stream* stream, const Options& options)
{
    if (options.logFile.empty()) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        (void)xstd_memoryStream_getBytes(stream, &data, &size);
        std::vector<uint8_t> bytes(data, data + size);
        xstd_stream_close(stream);
        return bytes;
    }
    xstd_stream_close(stream);
    std::ifstream file(options.logFile, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The rebuild run: buffer rebuilds, alternating between two sizes, while emitters write messages and the
// service thread appends. A rebuild loses the undrained records, but never a part the log writer has drained:
// the log must decode without a fault, each emitter's records in order, and what was seen and what the
// sequence numbers show lost must add up to what was written.
int run_rebuilds(const Options& options)
{
    constexpr uint32_t kRebuildEmitters = 4;
    if (xdiag_trace_ready() < 0 || xdiag_trace_init(options.bufferSize, nullptr) < 0) {
        std::fprintf(stderr, "stress: the library did not start\n");
        return 1;
    }
    xstd_stream* log = nullptr;
    uint32_t state = 0;
    if (!start_log(options, log, state)) {
        return 1;
    }
    uint32_t threads[kRebuildEmitters] = {};
    std::atomic<uint32_t> emitting{kRebuildEmitters};
    std::vector<std::thread> emitters;
    for (uint32_t i = 0; i < kRebuildEmitters; ++i) {
        emitters.emplace_back([&, i] {
            threads[i] = xdiag_trace_getCurrentThreadId();
            for (uint32_t n = 1; n <= options.recordsPerThread; ++n) {
                const std::string text = "e" + std::to_string(i) + " n=" + std::to_string(n);
                xdiag_traceRecordWithText(&xdiag_trAcqCycle, XDIAG_RECORD_MESSAGE, text.c_str());
            }
            emitting.fetch_sub(1);
        });
    }
    uint32_t rebuilt = 0;
    std::thread rebuilder([&] {
        for (; rebuilt < options.rebuilds && emitting.load() != 0; ++rebuilt) {
            (void)xdiag_trace_init(options.bufferSize << (rebuilt & 1), nullptr);
        }
    });
    std::atomic<bool> stop{false};
    std::thread service(drain, log, &state, std::cref(stop), 0);
    for (std::thread& thread : emitters) {
        thread.join();
    }
    rebuilder.join();
    // A rebuild that came after the emitters' last records dropped what the log had not taken yet; a record behind
    // it opens the buffer with a time-sync record whose sequence number shows that loss.
    xdiag_traceRecordWithText(&xdiag_trAcqCycle, kClosingRecord, "closing");
    stop.store(true);
    service.join();
    if (xdiag_trace_appendLog(log, &state) < 0) {
        failure("the last append failed");
    }

    const uint64_t written = __xdiag_trace_system.recordCount - 1u;
    const std::vector<uint8_t> bytes = log_bytes(log, options);
    const xdiag_reader::Log decoded = xdiag_reader::readLogFile(bytes.data(), bytes.size());
    for (const xdiag_reader::Diagnostic& diagnostic : decoded.diagnostics) {
        failure("reader: offset " + std::to_string(diagnostic.offset) + ": " + diagnostic.message);
    }
    uint32_t last[kRebuildEmitters] = {};
    uint64_t misplaced = 0;
    for (const xdiag_reader::Record& record : decoded.records) {
        if (record.type == XDIAG_RECORD_TIMESYNC || record.type == XDIAG_RECORD_TIME_ANCHOR ||
            record.type == kClosingRecord) {
            continue;
        }
        uint32_t index = 0;
        uint32_t counter = 0;
        if (!carried(record, index, counter) || index >= kRebuildEmitters || threads[index] != record.thread ||
            counter <= last[index] || counter > options.recordsPerThread) {
            ++misplaced;
            continue;
        }
        last[index] = counter;
    }
    const uint64_t before = decoded.firstSequence.has_value() ? uint64_t(*decoded.firstSequence) - 1 : written;
    const uint64_t lost = decoded.lost + before;
    if (misplaced != 0) {
        failure(std::to_string(misplaced) + " records are corrupt or out of order");
    }
    if (decoded.recordCount + lost != written) {
        failure("records seen (" + std::to_string(decoded.recordCount) + ") and lost (" + std::to_string(lost) +
                ") do not add up to the records written (" + std::to_string(written) + ")");
    }
    std::printf("stress: rebuild run, buffer %" PRIu64 " bytes, %u emitters, %" PRIu32 " rebuilds: written %" PRIu64
                ", decoded %" PRIu64 ", lost %" PRIu64 ", log %zu bytes\n",
                options.bufferSize, unsigned(kRebuildEmitters), rebuilt, written, decoded.recordCount, lost,
                bytes.size());
    (void)xdiag_trace_shutdown();
    std::puts(g_failures.load() != 0 ? "stress: FAILED" : "stress: passed");
    return g_failures.load() != 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    if (options.rebuilds != 0) {
        return run_rebuilds(options);
    }
    if (xdiag_trace_init(options.bufferSize, nullptr) < 0 || xdiag_trace_ready() < 0) {
        std::fprintf(stderr, "stress: the library did not start\n");
        return 1;
    }
    xdiag_trace_channel* own[] = {&g_switched[0], &g_switched[1], &g_switched[2], &g_printf, &g_signalled};
    (void)xdiag_trace_registerChannels(5, own);
    g_nameRecords.fetch_add(5);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    uint64_t nestedBefore = 0;
    xdiag_trace_getNestedDropCount(&nestedBefore);
    (void)xdiag_traceSetTaskName(0, "stress-main");
    g_nameRecords.fetch_add(1);

    // Emitters name themselves and wait, so that the document at the head of the log names them all.
    std::vector<Emitter> emitters;
    for (uint32_t i = 0; i < kEmitters; ++i) {
        emitters.emplace_back(i, options.recordsPerThread);
    }
    uint32_t threads[kEmitters] = {};
    std::atomic<int> named{0};
    std::atomic<bool> go{false};
    std::atomic<bool> done[kEmitters] = {};
    std::atomic<bool> signallerStopped{false};
    std::vector<std::thread> emitting;
    for (uint32_t i = 0; i < kEmitters; ++i) {
        emitting.emplace_back([&, i] {
            threads[i] = xdiag_trace_getCurrentThreadId();
            (void)xdiag_traceSetTaskName(0, ("emitter-" + std::to_string(i)).c_str());
            g_nameRecords.fetch_add(1);
            named.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            emitters[i].run();
            // The signaller may still aim at this thread: it stays until the signaller has stopped.
            done[i].store(true);
            while (!signallerStopped.load()) {
                std::this_thread::yield();
            }
        });
    }
    std::vector<pthread_t> handles;
    for (std::thread& thread : emitting) {
        handles.push_back(thread.native_handle());
    }
    while (named.load() < kEmitters) {
        std::this_thread::yield();
    }

    xstd_stream* log = nullptr;
    uint32_t state = 0;
    if (!start_log(options, log, state)) {
        return 1;
    }

    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    uint32_t documents = 0;
    std::thread service(drain, log, &state, std::cref(stop), options.drainEvery);
    std::thread switching(switcher, std::cref(stop));
    std::thread renaming(renamer, std::cref(stop), std::cref(threads));
    std::thread documenting(documenter, std::cref(stop), std::ref(documents));
    uint64_t signalsSent = 0;
    int children = 0;
    go.store(true);
    std::thread signalling(signaller, std::cref(handles), std::cref(done), std::ref(signallerStopped),
                           std::ref(signalsSent));
    std::thread forking(forker, std::ref(children));
    for (std::thread& thread : emitting) {
        thread.join();
    }
    signalling.join();
    forking.join();
    stop.store(true);
    service.join();
    switching.join();
    renaming.join();
    documenting.join();
    // Whatever the service thread left behind; nothing writes any more, so this empties the buffer.
    if (xdiag_trace_appendLog(log, &state) < 0) {
        failure("the last append failed");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    for (uint32_t i = 0; i < kEmitters; ++i) {
        const char* stored = nullptr;
        (void)xdiag_trace_getTaskNameById(threads[i], &stored);
        if (stored == nullptr || std::strncmp(stored, ("emitter-" + std::to_string(i)).c_str(), 9) != 0) {
            failure("emitter " + std::to_string(i) + " lost its name");
        }
    }

    const uint64_t written = __xdiag_trace_system.recordCount - 1u;
    uint64_t nestedAfter = 0;
    xdiag_trace_getNestedDropCount(&nestedAfter);
    // A dropped record may be a handler's or an emitter's; together they wrote what they called, less the drops.
    const uint64_t dropped = nestedAfter - nestedBefore;
    const uint64_t signalCalls = g_signalRecords.load();
    uint64_t emitted = signalCalls - dropped + g_nameRecords.load();
    uint64_t switchedOn = 0;
    for (const Emitter& emitter : emitters) {
        emitted += emitter.written();
        switchedOn += emitter.switchedOn();
    }
    const std::vector<uint8_t> bytes = log_bytes(log, options);
    const xdiag_reader::Log decoded = xdiag_reader::readLogFile(bytes.data(), bytes.size());
    for (const xdiag_reader::Diagnostic& diagnostic : decoded.diagnostics) {
        failure("reader: offset " + std::to_string(diagnostic.offset) + ": " + diagnostic.message);
    }
    if (!decoded.info.present || decoded.info.document.is_null()) {
        failure("the log carries no document that parses");
    }
    for (uint32_t thread : threads) {
        if (decoded.info.taskNames.count(thread) == 0) {
            failure("the log's document does not name emitter thread " + std::to_string(thread));
        }
    }

    uint64_t corrupt = 0;
    uint64_t backwards = 0;
    uint64_t previousTime = 0;
    uint64_t signalSeen = 0;
    uint64_t anchorsSeen = 0;
    uint32_t last[kEmitters] = {};
    for (const xdiag_reader::Record& record : decoded.records) {
        if (record.timeKnown) {
            if (record.fullTime < previousTime && ++backwards <= 5) {
                failure("record at offset " + std::to_string(record.offset) + " is " +
                        std::to_string(previousTime - record.fullTime) + " ticks earlier than the one before it");
            }
            previousTime = record.fullTime;
        }
        if (record.type == XDIAG_RECORD_TIME_ANCHOR) {
            ++anchorsSeen;
            continue;
        }
        if (record.type == XDIAG_RECORD_TIMESYNC || record.type == XDIAG_RECORD_NAME) {
            continue;
        }
        if (record.type == kSignalRecord) {
            if (std::find(std::begin(threads), std::end(threads), record.thread) == std::end(threads)) {
                failure("a signal handler's record carries no emitter's thread id");
            }
            ++signalSeen;
            continue;
        }
        uint32_t index = 0;
        uint32_t counter = 0;
        const bool known = carried(record, index, counter);
        if (!known || index >= kEmitters || threads[index] != record.thread || counter <= last[index] ||
            counter > options.recordsPerThread) {
            if (++corrupt <= 5) {
                failure("record at offset " + std::to_string(record.offset) + " of type " +
                        std::to_string(record.type) + " is out of place (emitter " + std::to_string(index) +
                        ", counter " + std::to_string(counter) + ")");
            }
            continue;
        }
        last[index] = counter;
    }
    const uint64_t seen = decoded.recordCount;
    const uint64_t before = decoded.firstSequence.has_value() ? uint64_t(*decoded.firstSequence) - 1 : written;
    const uint64_t lost = decoded.lost + before;
    // Beside what the emitters and the handler wrote the library numbered its time-of-day anchors: all of them are
    // in a log that lost nothing, and the lost records hold the rest.
    if (emitted + anchorsSeen > written || (lost == 0 && emitted + anchorsSeen != written) ||
        written > emitted + anchorsSeen + lost) {
        failure("the emitters and the signal handler wrote " + std::to_string(emitted) + " records and the log holds " +
                std::to_string(anchorsSeen) + " anchors, " + std::to_string(lost) + " lost, the library counted " +
                std::to_string(written));
    }
    if (corrupt != 0) {
        failure(std::to_string(corrupt) + " records are corrupt or out of order");
    }
    if (backwards != 0) {
        failure(std::to_string(backwards) + " records run backwards in time");
    }
    if (lost == 0 && (signalSeen > signalCalls || signalSeen + dropped < signalCalls)) {
        failure("the signal handler made " + std::to_string(signalCalls) + " record calls, " +
                std::to_string(dropped) + " records were dropped, and the log holds " + std::to_string(signalSeen));
    }
    if (children != kForks) {
        failure("only " + std::to_string(children) + " of the children were forked");
    }
    if (seen + lost != written) {
        failure("records seen (" + std::to_string(seen) + ") and lost (" + std::to_string(lost) +
                ") do not add up to the records written (" + std::to_string(written) + ")");
    }
    if (options.expectLoss == 0 && lost != 0) {
        failure("records were lost although the buffer holds them all");
    }
    if (options.expectLoss == 1 && lost == 0) {
        failure("no part was overwritten; the run did not test losses");
    }

    std::printf("stress: buffer %" PRIu64 " bytes, %d emitters, %.2f s: written %" PRIu64 ", decoded %" PRIu64
                ", lost %" PRIu64 ", corrupt %" PRIu64 "; %" PRIu32 " documents read, %" PRIu64
                " records emitted on a channel found on, log %zu bytes; %" PRIu64 " signals, %" PRIu64
                " handler record calls, %" PRIu64 " records dropped; %d children forked\n",
                options.bufferSize, kEmitters, seconds, written, seen, lost, corrupt, documents, switchedOn,
                bytes.size(), signalsSent, signalCalls, dropped, children);
    (void)xdiag_trace_shutdown();
    if (g_failures.load() != 0) {
        std::printf("stress: FAILED (%d problems)\n", g_failures.load());
        return 1;
    }
    std::printf("stress: passed\n");
    return 0;
}
