// What the demo's workers emit: a camera (acquisition spans, checked messages formatted by the reader, allocation
// records, an exposure timeline), an inspection (named operations for the C interface's --span, a span per tool
// run, messages with argument fields and checked ones, typed and text variables) and a network side (request and
// reply data, a queue-depth variable and timeline). The C calls are guarded by the channel's switch word, as
// emitting code does; the C++ interface tests it itself.
#include "workers.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channels.h"
#include "xdiag.hpp"

namespace demo {
namespace {

// Operation codes and field types of the demo's own; the library gives them no meaning.
constexpr uint32_t kOpToolRun = 0x201;
constexpr uint32_t kOpJobDone = 0x202;
constexpr uint16_t kFieldMicroseconds = 0x30;
constexpr uint16_t kFieldRawBytes = 0x10;
constexpr uint16_t kRecordAllocation = 0xc0;

// A timeline block with room for its samples behind it, as the caller must provide.
class Timeline {
public:
    Timeline(const char* name, uint16_t capacity)
        : storage_((sizeof(xdiag_trace_timeline) + capacity * sizeof(xdiag_trace_timelineSample) + 7) / 8)
    {
        block()->capacity = capacity;
        xdiag_traceTimelineStart(timeline.descriptor(), block(), name);
    }
    ~Timeline()
    {
        if (timeline.on()) {
            xdiag_traceTimelineData(timeline.descriptor(), block());
        }
    }
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    void sample(int32_t value)
    {
        uint64_t now = 0;
        xdiag_trace_getTime64(&now);
        xdiag_traceTimelineEvent(timeline.descriptor(), block(), value, &now);
    }

private:
    xdiag_trace_timeline* block() { return reinterpret_cast<xdiag_trace_timeline*>(storage_.data()); }
    std::vector<uint64_t> storage_;
};

// A small deterministic generator, so runs differ only in timing.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    uint32_t next(uint32_t range)
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % range;
    }

private:
    uint32_t state_;
};

void pause_microseconds(uint32_t microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

} // namespace

uint64_t run_camera(WorkerControl& control) noexcept
{
    xdiag::set_thread_name("camera");
    control.named.fetch_add(1);
    Timeline exposureLine("exposure us", 64);
    Noise noise(1);
    uint64_t frame = 0;
    while (!control.stop.load(std::memory_order_relaxed)) {
        ++frame;
        const int32_t exposure = 800 + int32_t(noise.next(400));
        const uint64_t imageAddress = 0x7f0000000000ull + (frame % 8) * 0x100000;
        {
            XDIAG_SPAN(camera, "acquire");
            pause_microseconds(uint32_t(exposure));
            if (camera.on()) {
                xdiag_traceAllocateFree(camera.descriptor(), kRecordAllocation, 1, imageAddress, 640 * 480, frame);
            }
        }
        XDIAG_MESSAGE(camera, "frame {} acquired, exposure {} us ({:.2f} ms)", frame, exposure, exposure / 1000.0);
        if (timeline.on()) {
            exposureLine.sample(exposure);
        }
        XDIAG_MESSAGE(verbose, "camera buffer {} recycled", frame % 8);
        if (camera.on()) {
            xdiag_traceAllocateFree(camera.descriptor(), kRecordAllocation, 0, imageAddress, 640 * 480, frame);
        }
        pause_microseconds(1000);
    }
    return frame;
}

uint64_t run_inspection(WorkerControl& control) noexcept
{
    xdiag::set_thread_name("inspection");
    control.named.fetch_add(1);
    static const char* const tools[] = {"blob", "edge", "pattern", "caliper"};
    static const char* const regions[] = {"roi-left", "roi-center", "roi-right"};
    Noise noise(2);
    uint64_t job = 0;
    while (!control.stop.load(std::memory_order_relaxed)) {
        ++job;
        const uint64_t jobIdentity = 0x10b0000000000000ull | job;
        const char* tool = tools[job % 4];
        const char* region = regions[job % 3];
        const uint32_t duration = 500 + noise.next(2500);
        if (inspection.on()) {
            xdiag_traceOperationName(inspection.descriptor(), kOpToolRun, &jobIdentity, tool, region);
        }
        {
            // One span per tool run, told apart by the job it belongs to.
            xdiag::Span run(inspection, tool, job);
            pause_microseconds(duration);
        }
        const int32_t score = int32_t(noise.next(1001));
        const bool pass = score >= 300;
        if (inspection.on()) {
            const uint32_t jobNumber = uint32_t(job);
            const xdiag_trace_field arguments[] = {
                {4, XDIAG_FIELD_ID, &jobNumber},
                {uint16_t(std::strlen(tool) + 1), XDIAG_FIELD_TEXT, tool},
            };
            xdiag_traceMessageArgs(inspection.descriptor(), "inspection result", 2, arguments);
        }
        XDIAG_MESSAGE(inspection, "job {} {} on {}: score {:>4} ({})", job, tool, region, score, pass ? "pass" : "fail");
        xdiag::variable(inspection, "score", score);
        xdiag::variable(inspection, "verdict", pass ? "pass" : "fail");
        if (inspection.on()) {
            const xdiag_trace_field took = {sizeof duration, kFieldMicroseconds, &duration};
            xdiag_traceOperation(inspection.descriptor(), kOpJobDone, &jobIdentity, &took, nullptr);
        }
        XDIAG_MESSAGE(verbose, "job {} tool {} score {}", job, tool, score);
    }
    return job;
}

uint64_t run_network(WorkerControl& control) noexcept
{
    xdiag::set_thread_name("network");
    control.named.fetch_add(1);
    constexpr uint32_t kPort = 8080;
    constexpr uint32_t kPeer = 0x0a000005; // 10.0.0.5
    Timeline queueLine("queue depth", 32);
    Noise noise(3);
    uint64_t request = 0;
    int32_t depth = 0;
    while (!control.stop.load(std::memory_order_relaxed)) {
        ++request;
        depth = depth + int32_t(noise.next(3)) - 1;
        depth = depth < 0 ? 0 : depth > 12 ? 12 : depth;
        if (network.on()) {
            const std::string text = "GET /results/" + std::to_string(request) + " HTTP/1.1\r\nHost: vision-cell\r\n\r\n";
            xdiag_traceIpData(network.descriptor(), kPort, kPeer, 1, XDIAG_FIELD_TEXT, text.size(), text.size(),
                              text.data());
            uint8_t reply[24];
            for (size_t i = 0; i < sizeof reply; ++i) {
                reply[i] = uint8_t(request * 31 + i * 7);
            }
            // The reply is 1500 bytes on the wire; only its first bytes are captured.
            xdiag_traceIpData(network.descriptor(), kPort, kPeer, 0, kFieldRawBytes, 1500, sizeof reply, reply);
        }
        xdiag::variable(network, "queueDepth", depth);
        if (timeline.on()) {
            queueLine.sample(depth);
        }
        pause_microseconds(4000);
    }
    return request;
}

} // namespace demo
