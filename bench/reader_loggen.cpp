// Writes the reader benchmark's log: a given number of records in the demo's mix of kinds (operations, allocations,
// messages with and without arguments, numeric and text variables, network data) on three channels, appended part
// by part as a log service does. With --lttng the same events go to an LTTng-UST tracepoint as well (one event per
// record: its text and a number), for the peer's reader.
// Usage: xdiag_reader_loggen OUT RECORDS [--lttng]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lttng_probe.h"
#include "xdiag.h"
#include "xstd.h"

namespace {

// Starts the library, registers three channels, writes the log header and then loops, picking one
// of ten record kinds from the running count. Records gather in the library's buffer and are
// appended to the stream at fixed intervals and once more at the end. Each case pairs its library
// call with peerEvent(), which passes the event on only when the peer flag is set. Apart from a
// few constants, the recorded values derive from the loop counter.
xdiag_trace_channel camera = {0, 0, 3, 0, 1, "bench/camera", "Reader benchmark: acquisition"};
xdiag_trace_channel inspection = {0, 0, 3, 0, 1, "bench/inspection", "Reader benchmark: inspection"};
xdiag_trace_channel network = {0, 0, 3, 0, 1, "bench/network", "Reader benchmark: network"};

constexpr uint16_t kAllocation = 0xc0;
constexpr uint16_t kFieldRawBytes = 0x62;
// Spread over the 4 MiB buffer this leaves 1024 bytes for each record between appends, while the
// texts built here fit in 128.
constexpr uint64_t kAppendEvery = 4096;

bool peer = false;

void peerEvent(int value, const char* text)
{
    if (peer) {
        tracepoint(xdiag_bench, active, value, text);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: xdiag_reader_loggen OUT RECORDS [--lttng]\n");
        return 2;
    }
    // Text that is not a number parses as 0: the loop is skipped and only the header and the final
    // append are done.
    const uint64_t records = std::strtoull(argv[2], nullptr, 10);
    peer = argc > 3 && std::strcmp(argv[3], "--lttng") == 0;
    if (xdiag_trace_init(4u << 20, nullptr) < 0 || xdiag_trace_ready() < 0) {
        std::fprintf(stderr, "xdiag_reader_loggen: the library did not start\n");
        return 1;
    }
    xdiag_trace_channel* const channels[] = {&camera, &inspection, &network};
    xdiag_trace_registerChannels(3, channels);
    xdiag_trace_setHostName("bench-cell", "1.0");
    xdiag_traceSetTaskName(0, "camera");
    xstd_stream* stream = nullptr;
    uint32_t state = 0;
    if (xstd_fileStream_open(&stream, argv[1], "wb") < 0 || xdiag_trace_writeLogHeader(stream, &state) < 0) {
        std::fprintf(stderr, "xdiag_reader_loggen: cannot write %s\n", argv[1]);
        return 1;
    }
    static const char* const tools[] = {"blob", "edge", "pattern", "caliper"};
    const uint64_t identity = 0x00c0ffee00000001ull;
    char text[128];
    uint64_t written = 0;
    for (uint64_t cycle = 0; written < records; ++cycle) {
        const uint32_t frame = uint32_t(cycle);
        // Stays within 800 to 1199; cycle 2 gives 15838 % 400 = 238, so 1038. 7919 shares no
        // factor with 400, so the values repeat only after 400 cycles.
        const int32_t exposure = 800 + int32_t(cycle * 7919 % 400);
        // cycle and written advance together, so a case sees only some tools: case 3 runs at
        // cycles 3, 13, 23 and alternates between "caliper" and "edge".
        const char* tool = tools[cycle % 4];
        switch (written % 10) {
        case 0:
            xdiag_traceOperationID(&camera, 0x101, &identity, frame);
            peerEvent(int(frame), "acquire start");
            break;
        case 1:
            // Runs at cycles 1, 11, 21 and 31, so the address offset steps through 1, 3, 5 and 7
            // MiB and then repeats.
            xdiag_traceAllocateFree(&camera, kAllocation, 1, 0x7f0000000000ull + (cycle % 8) * 0x100000, 640 * 480,
                                    cycle);
            peerEvent(640 * 480, "allocate");
            break;
        case 2:
            std::snprintf(text, sizeof text, "frame %u acquired, exposure %d us", frame, exposure);
            xdiag_traceMessageArgs(&camera, text, 0, nullptr);
            peerEvent(exposure, text);
            break;
        case 3: {
            // The text size counts the terminator, 8 for "caliper". The fields point at frame and
            // tool, which outlive the call.
            const xdiag_trace_field arguments[] = {{4, XDIAG_FIELD_ID, &frame},
                                                   {uint16_t(std::strlen(tool) + 1), XDIAG_FIELD_TEXT, tool}};
            xdiag_traceMessageArgs(&inspection, "inspection result", 2, arguments);
            peerEvent(int(frame), tool);
            break;
        }
        case 4:
            xdiag_traceVariable(&inspection, "score", XDIAG_FIELD_ID, sizeof exposure, &exposure);
            peerEvent(exposure, "score");
            break;
        case 5:
            // In this case one exposure in four falls below 900 and gives "fail".
            xdiag_traceVariableString8(&inspection, "verdict", exposure >= 900 ? "pass" : "fail");
            peerEvent(0, exposure >= 900 ? "pass" : "fail");
            break;
        case 6: {
            std::snprintf(text, sizeof text, "GET /results/%u HTTP/1.1", frame);
            // Both lengths leave out the terminator and are equal here, 23 for frame 6; the reply
            // below passes 1500 beside the 24 bytes it supplies.
            xdiag_traceIpData(&network, 8080, 0x0a000005, 1, XDIAG_FIELD_TEXT, uint32_t(std::strlen(text)),
                              uint16_t(std::strlen(text)), text);
            peerEvent(8080, text);
            break;
        }
        case 7: {
            uint8_t reply[24];
            for (size_t i = 0; i < sizeof reply; ++i) {
                // The cast wraps modulo 256: at cycle 7, byte 6 is 217 + 42 = 259, stored as 3.
                reply[i] = uint8_t(cycle * 31 + i * 7);
            }
            xdiag_traceIpData(&network, 8080, 0x0a000005, 0, kFieldRawBytes, 1500, sizeof reply, reply);
            peerEvent(1500, "reply");
            break;
        }
        case 8:
            xdiag_traceOperationName(&inspection, 0x201, &identity, tool, "roi-center");
            peerEvent(0x201, tool);
            break;
        default:
            std::snprintf(text, sizeof text, "job %u tool %s score %d", frame, tool, exposure);
            xdiag_traceMessageArgs(&inspection, text, 0, nullptr);
            peerEvent(exposure, text);
            break;
        }
        ++written;
        if (written % kAppendEvery == 0 && xdiag_trace_appendLog(stream, &state) < 0) {
            std::fprintf(stderr, "xdiag_reader_loggen: cannot append to %s\n", argv[1]);
            return 1;
        }
    }
    // Takes what was recorded since the last interval: of 10000 records, the 1808 after 8192. It
    // must precede the shutdown, and its status is kept so that the stream is closed before a
    // failure is returned.
    const int32_t status = xdiag_trace_appendLog(stream, &state);
    xstd_stream_close(stream);
    xdiag_trace_shutdown();
    return status < 0 ? 1 : 0;
}
