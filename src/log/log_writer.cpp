// The TRC1 log writer: a plain header with the scrambler seed, then the cached system-information block and the
// drained buffer parts, all scrambled with one running state. It writes to the caller's stream and allocates
// nothing: the block goes through a small stack area so the cache stays intact, the parts are scrambled in place
// (except in a recorder file, whose drained parts stay readable there until they are overwritten).
#include <cstdlib>

#include "xdiag.h"
#include "core/locks.h"
#include "core/recorder.h"
#include "sysinfo/cache.h"

namespace xdiag {
namespace {

constexpr int32_t kSeedWord = (XDIAG_LOG_SEED_OFFSET - 4) / 4;
constexpr size_t kBlockChunk = 256;

// Counter reading first, then the two random values in this order: the order is part of the format's recipe.
// Each value is 0 to 32767, whatever RAND_MAX is, so neither spills into the other's half of the word.
uint32_t random_value() noexcept
{
    return uint32_t(std::rand()) % 32768u;
}

uint32_t header_word() noexcept
{
    const uint32_t counter = uint32_t(xsys_counter_read());
    const uint32_t high = random_value();
    const uint32_t low = random_value();
    return ((high << 16) | low) ^ counter;
}

int32_t write_header_words(xstd_stream* stream, uint32_t* state) noexcept
{
    int32_t status = xstd_bufferedStream_writeAll(stream, 4, XDIAG_LOG_MAGIC);
    for (int32_t i = 0; i < XDIAG_LOG_HEADER_WORDS && status >= 0; ++i) {
        const uint32_t word = header_word();
        if (i == kSeedWord) {
            *state = word;
        }
        uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
        status = xstd_bufferedStream_writeAll(stream, sizeof bytes, bytes);
    }
    return status;
}

// Scrambles `size` bytes through a stack area and writes them, leaving the bytes themselves as they are.
int32_t write_scrambled_copy(xstd_stream* stream, uint32_t* state, const uint8_t* bytes, size_t size) noexcept
{
    uint8_t chunk[kBlockChunk];
    int32_t status = 0;
    for (size_t done = 0; done < size;) {
        const size_t n = size - done < kBlockChunk ? size - done : kBlockChunk;
        xdiag_trace_scramble(state, bytes + done, chunk, n);
        status = xstd_bufferedStream_writeAll(stream, n, chunk);
        if (status < 0) {
            return status;
        }
        done += n;
    }
    return status;
}

// Drains up to four parts, oldest first, in a drain loop of its own: the records placed before it began, as far
// as they are whole; records that arrive meanwhile wait for the next log. The state is stored before the write, so a failed write leaves it past the lost part.
int32_t write_drained_parts(xstd_stream* stream, uint32_t* state) noexcept
{
    begin_drain_loop();
    for (int32_t part = 0; part < XDIAG_BUFFER_PARTS; ++part) {
        // Nothing is drained when the wait fails, so the failure loses no part.
        LogPartGuard handedOut;
        if (handedOut.failed()) {
            return handedOut.status();
        }
        uint32_t size = 0;
        uint8_t* data = nullptr;
        (void)xdiag_trace_getBuffer(&size, &data);
        if (size == 0) {
            break;
        }
        if (recorder_holds(data)) {
            const int32_t status = write_scrambled_copy(stream, state, data, size);
            if (status < 0) {
                return status;
            }
            continue;
        }
        // The drain keeps the record writer off this part until the next drain call, and the guard keeps a
        // rebuild off it until the write has returned, so it is ours to change.
        xdiag_trace_scramble(state, data, data, size);
        const int32_t status = xstd_bufferedStream_writeAll(stream, size, data);
        if (status < 0) {
            return status;
        }
    }
    return 0;
}

// Every log call ends here: success means its bytes have reached the operating system, so a log service that keeps
// its stream open loses nothing acknowledged when the process dies, and a full disk is reported by the call that
// met it. The first failure is the result.
int32_t hand_over(xstd_stream* stream, int32_t status) noexcept
{
    const int32_t flushed = xstd_bufferedStream_flush(stream);
    return status < 0 || flushed >= 0 ? status : flushed;
}

int32_t write_header(xstd_stream* stream, uint32_t* running) noexcept
{
    int32_t status = write_header_words(stream, running);
    if (status < 0) {
        return status;
    }

    // Held until the whole block is written, so no rebuild can replace it under us.
    ConfigGuard lock;
    if (lock.failed()) {
        return lock.status();
    }
    const uint8_t* block = nullptr;
    size_t size = 0;
    status = current_system_info(&block, &size);
    if (status < 0) {
        return status;
    }
    if (status == 0) {
        status = lock.status();
    }
    if (block == nullptr) {
        return status;
    }
    const int32_t written = write_scrambled_copy(stream, running, block, size);
    return written < 0 ? written : status;
}

} // namespace
} // namespace xdiag

extern "C" {

int32_t xdiag_trace_writeLogHeader(xstd_stream* stream, uint32_t* state) noexcept
{
    using namespace xdiag;
    uint32_t localState = 0;
    return hand_over(stream, write_header(stream, state != nullptr ? state : &localState));
}

int32_t xdiag_trace_saveLog(xstd_stream* stream) noexcept
{
    using namespace xdiag;
    uint32_t state = 0;
    int32_t status = write_header(stream, &state);
    if (status >= 0) {
        status = write_drained_parts(stream, &state);
    }
    return hand_over(stream, status);
}

int32_t xdiag_trace_appendLog(xstd_stream* stream, uint32_t* state) noexcept
{
    // Draining into a stream that cannot take the bytes, or without a state to scramble them with, would only
    // lose the parts.
    if (stream == nullptr || state == nullptr) {
        return XSYS_E_INVALID;
    }
    return xdiag::hand_over(stream, xdiag::write_drained_parts(stream, state));
}

} // extern "C"
