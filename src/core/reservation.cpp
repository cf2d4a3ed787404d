// The writer's rotation over the four parts, shared by the reservation and the drain, and the reservation's rare
// case of a write part that cannot take the record; the common case is inline in reservation.h.
#include "core/reservation.h"

namespace xdiag {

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

xdiag_trace_buffer* fresh_part_for(uint32_t needed) noexcept
{
    xdiag_trace_system& system = trace_system();
    if (needed > system.bufferSize) {
        return nullptr;
    }
    xdiag_trace_buffer* part = rotate_writer();
    part->cursor = part->begin;
    system.lastTimeHigh = -1;
    return part;
}

} // namespace xdiag
