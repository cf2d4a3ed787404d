// The trace init file: a few '#' command lines (buffer size, channel switches, a message) read through the host's
// buffered line reader, and written back as the size and the channels that are on. Lines live in 80-byte buffers
// on both sides, so whatever is written is read back whole; the reader is released through a cleanup stack on
// every way out.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "core/locks.h"

namespace xdiag {
namespace {

constexpr int32_t line_size = 80;
constexpr long max_buffer_kib = 131072; // 128 MiB
constexpr size_t max_written_name = line_size - 6; // "#E ", CR LF and the NUL take the rest

// Runs the cleanup stack when the reading ends, whichever way it ends; the status is left as it is.
class CleanupScope {
public:
    CleanupScope(xsys_cleanupEntry* stack, int32_t count, int32_t& status) noexcept
        : stack_(stack), count_(count), status_(status)
    {
    }
    ~CleanupScope() { (void)xsys_cleanupExecute_(stack_, count_, &status_, -1); }
    CleanupScope(const CleanupScope&) = delete;
    CleanupScope& operator=(const CleanupScope&) = delete;

private:
    xsys_cleanupEntry* stack_;
    int32_t count_;
    int32_t& status_;
};

// Consecutive size lines, with only ignored lines between them, collapse to at most two buffer builds: a build
// clears the whole buffer, so a hostile file of alternating sizes would otherwise cost a build per line. Applying
// the last line whose size differs from the run's final one, then the final one, ends where the whole run ends:
// with a fresh buffer of the final size (records lost) as soon as any line of the run asked for another size,
// else with what the final size alone does. The run is applied when a line of another command or the end of the
// input is read.
class SizeRun {
public:
    void add(const char* argument) noexcept
    {
        const long kib = std::strtol(argument, nullptr, 10);
        if (kib < 1 || kib > max_buffer_kib) {
            return;
        }
        if (kib != last_) {
            differing_ = last_;
            last_ = kib;
        }
    }
    void apply() noexcept
    {
        if (differing_ != 0) {
            (void)xdiag_trace_init(uint64_t(differing_) * 1024, nullptr);
        }
        if (last_ != 0) {
            (void)xdiag_trace_init(uint64_t(last_) * 1024, nullptr);
        }
        last_ = differing_ = 0;
    }

private:
    long last_ = 0;      // the run's final size in KiB; 0: no size line pending
    long differing_ = 0; // the last size of the run that differs from last_; 0: none
};

// The record call does not test the switch word, but emitting code may; "os/message" is on for this one record
// and then gets back whatever it held.
void record_message(const char* text) noexcept
{
    xdiag_trace_channel& channel = xdiag_trOsMessage;
    const int32_t previous = load_relaxed(channel.enabled);
    store_relaxed(channel.enabled, previous | 1);
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, text);
    store_relaxed(channel.enabled, previous);
}

void apply_line(char* line, SizeRun& sizes) noexcept
{
    char* carriageReturn = std::strchr(line, '\r');
    if (carriageReturn != nullptr) {
        *carriageReturn = '\0';
    }
    if (line[0] != '#' || line[1] == '\0') {
        return;
    }
    const char* argument = line[2] == ' ' ? line + 3 : line + 2;
    if (line[1] == 'B') {
        sizes.add(argument);
        return;
    }
    if (std::strchr("DESM", line[1]) != nullptr) {
        sizes.apply();
    }
    switch (line[1]) {
    case 'D':
        (void)xdiag_trace_enableChannelsByName(argument, 0);
        break;
    case 'E':
        (void)xdiag_trace_enableChannelsByName(argument, 1);
        break;
    case 'S':
        (void)xdiag_trace_enableChannelsByName(argument, XDIAG_CHANNEL_ON_MARKED);
        break;
    case 'M':
        record_message(argument);
        break;
    default:
        break;
    }
}

int32_t write_text(xstd_stream* output, const char* text, int length) noexcept
{
    return xstd_bufferedStream_writeAll(output, size_t(length), text);
}

} // namespace
} // namespace xdiag

extern "C" {

int32_t xdiag_trace_processTraceInitFile(xstd_stream* input) noexcept
{
    using namespace xdiag;
    xstd_stream* reader = nullptr;
    int32_t status = xstd_bufferedStream_new(&reader, input, line_size, 0);
    if (status < 0) {
        return status;
    }
    xsys_cleanupEntry cleanup[] = {{0, 49, reader, xstd_bufferedStream_cleanup}};
    const CleanupScope scope(cleanup, 1, status);

    status = xstd_bufferedStream_setWindow(reader, 0, -1, 1);
    if (status < 0) {
        return status;
    }
    SizeRun sizes;
    for (;;) {
        char line[line_size];
        int32_t count = line_size - 1;
        status = xstd_iostream_readBuffer(reader, line, &count);
        if (status < 0 || count <= 0) {
            // Lines read before a failed read stay applied, a pending size run included.
            sizes.apply();
            return status;
        }
        line[line_size - 1] = '\0';
        apply_line(line, sizes);
    }
}

int32_t xdiag_trace_saveTraceInitFile(xstd_stream* output) noexcept
{
    using namespace xdiag;
    xdiag_trace_system& system = trace_system();
    char line[line_size];

    const uint64_t kib = (XDIAG_BUFFER_PARTS * system.bufferSize + 1023) / 1024;
    int length = std::snprintf(line, sizeof line, "#B %" PRIu64 "\r\n", kib);
    int32_t status = write_text(output, line, length);
    if (status < 0) {
        return status;
    }

    // Only the list is copied under the lock: switch words and names are read after it, as emitting code does.
    xdiag_trace_channel* channels[XDIAG_MAX_CHANNELS];
    int32_t listed = 0;
    {
        ConfigGuard lock;
        if (lock.failed()) {
            return lock.status();
        }
        listed = system.channelCount < 0 ? 0 : system.channelCount;
        if (listed > XDIAG_MAX_CHANNELS) {
            listed = XDIAG_MAX_CHANNELS;
        }
        std::memcpy(channels, system.channels, size_t(listed) * sizeof channels[0]);
    }

    for (int32_t i = 0; i < listed; ++i) {
        const int32_t enabled = load_relaxed(channels[i]->enabled);
        const char* name = channels[i]->name;
        // A longer name would not fit the reader's line, so it could not come back whole.
        if (enabled == 0 || name == nullptr || strnlen(name, max_written_name + 1) > max_written_name) {
            continue;
        }
        length = std::snprintf(line, sizeof line, enabled < 0 ? "#S %s\r\n" : "#E %s\r\n", name);
        status = write_text(output, line, length);
        if (status < 0) {
            return status;
        }
    }
    return 0;
}

} // extern "C"
