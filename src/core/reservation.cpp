// Record reservation and the writer's rotation over the four parts. One counter reading and one thread-id query
// per record; one comparison decides whether the record fits, because the 22 bytes of slack cover a time-sync
// record (16) and the zero fill behind the fixed part (up to 3) whether or not they are needed.
#include "core/reservation.h"

#include <cstring>

#include "core/atomic_word.h"
#include "core/locks.h"

namespace xdiag {

namespace {

constexpr uint32_t kSlack = 22;

inline void store32(uint8_t* at, uint32_t value) noexcept { std::memcpy(at, &value, sizeof value); }

inline bool excluded(uint32_t thread, uint32_t type) noexcept
{
    const xdiag_trace_system& system = trace_system();
    if (type == XDIAG_RECORD_EXEMPT || load_relaxed(system.traceExcludedThreads) != 0) {
        return false;
    }
    return thread == load_relaxed(system.excludedThread1) || thread == load_relaxed(system.excludedThread2);
}

} // namespace

xdiag_trace_buffer* rotate_writer() noexcept
{
    xdiag_trace_system& system = trace_system();
    int32_t next = (system.writeIndex + 1) & 3;
    if (next == system.readIndex) {
        next = (next + 1) & 3;
    }
    system.writeIndex = next;
    system.writeBuffer = &system.buffers[next];
    return system.writeBuffer;
}

RecordRoom reserve(const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength,
                   uint32_t fieldSize) noexcept
{
    xdiag_trace_system& system = trace_system();
    const uint32_t thread = xsys_thread_currentId();
    if (excluded(thread, type)) {
        return {nullptr, nullptr};
    }

    const uint32_t needed = uint32_t(uint16_t(fixedLength + XDIAG_RECORD_HEADER_SIZE)) + uint16_t(fieldSize) + kSlack;
    xdiag_trace_buffer* part = system.writeBuffer;
    if (size_t(part->end - part->cursor) < needed) {
        if (needed > system.bufferSize) {
            return {nullptr, nullptr};
        }
        part = rotate_writer();
        part->cursor = part->begin;
        system.lastTimeHigh = -1;
    }

    const uint64_t now = xsys_counter_read();
    const uint32_t low = uint32_t(now);
    const int32_t high = int32_t(now >> 32);
    uint8_t* record = part->cursor;
    if (high != system.lastTimeHigh) {
        system.lastTimeHigh = high;
        store32(record, XDIAG_TIMESYNC_WORD);
        store32(record + 4, low);
        store32(record + 8, uint32_t(high));
        store32(record + 12, system.recordCount);
        record += XDIAG_RECORD_HEADER_SIZE;
    }

    const uint32_t flag = fieldSize != 0 ? XDIAG_FIELD_FLAG : 0u;
    store32(record, (type << 16) | uint16_t(fixedLength + 12) | flag);
    store32(record + 4, low);
    store32(record + 8, thread);
    store32(record + 12, uint32_t(load_relaxed(channel->id)));

    uint8_t* fixed = record + XDIAG_RECORD_HEADER_SIZE;
    // Zero the last word the fixed part touches; the fill overwrites its leading bytes and the rest stays as the
    // zero fill. With an aligned end this word belongs to what follows and lies within the slack.
    store32(fixed + (fixedLength & ~3u), 0);
    uint8_t* fields = fixed + ((fixedLength + 3u) & ~3u);
    part->cursor = fields + fieldSize;
    return {fixed, fields};
}

} // namespace xdiag
