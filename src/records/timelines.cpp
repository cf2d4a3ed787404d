// Timelines: samples accumulate in a caller-owned block without any lock, and a batch is written as one record
// whose fixed part is the block's bytes from `sequence` on. Capacities above the largest a record can carry are
// treated as that largest, so neither the record nor the sample slots used ever go beyond it.
#include <cstring>

#include "xdiag.h"
#include "core/record_call.h"

namespace {

constexpr uint32_t kTimelineHeadSize = 48; // sequence, reserved, name, startTime

uint32_t usable_capacity(const xdiag_trace_timeline& timeline) noexcept
{
    return timeline.capacity < XDIAG_TIMELINE_MAX_CAPACITY ? timeline.capacity : XDIAG_TIMELINE_MAX_CAPACITY;
}

} // namespace

extern "C" {

void xdiag_traceTimelineStart(const xdiag_trace_channel*, xdiag_trace_timeline* timeline, const char* name) noexcept
{
    if (timeline == nullptr) {
        return;
    }
    timeline->startTime = xsys_counter_read();
    timeline->started = 1;
    timeline->count = 0;
    timeline->sequence = 0;
    size_t length = 0;
    while (name != nullptr && length < sizeof timeline->name - 1 && name[length] != '\0') {
        ++length;
    }
    if (length != 0) {
        std::memcpy(timeline->name, name, length);
    }
    timeline->name[length] = '\0';
}

void xdiag_traceTimelineEvent(const xdiag_trace_channel* channel, xdiag_trace_timeline* timeline, int32_t value,
                              const uint64_t* time) noexcept
{
    if (timeline == nullptr || time == nullptr) {
        return;
    }
    const uint32_t capacity = usable_capacity(*timeline);
    if (capacity == 0) {
        return;
    }
    const uint64_t stamp = *time;
    if (timeline->count >= capacity || (stamp >> 32) != (timeline->startTime >> 32)) {
        xdiag_traceTimelineData(channel, timeline);
        ++timeline->sequence;
        timeline->startTime = stamp;
    }
    timeline->samples[timeline->count] = xdiag_trace_timelineSample{uint32_t(stamp), value};
    ++timeline->count;
}

void xdiag_traceTimelineData(const xdiag_trace_channel* channel, xdiag_trace_timeline* timeline) noexcept
{
    if (timeline == nullptr) {
        return;
    }
    const uint32_t capacity = usable_capacity(*timeline);
    const uint32_t held = timeline->count < capacity ? timeline->count : capacity;
    const uint32_t length = kTimelineHeadSize + held * uint32_t(sizeof(xdiag_trace_timelineSample));
    xdiag::emit_record(channel, XDIAG_RECORD_TIMELINE, length, 0,
                       [&](uint8_t* fixed, uint8_t*) { std::memcpy(fixed, &timeline->sequence, length); });
    timeline->count = 0;
}

} // extern "C"
