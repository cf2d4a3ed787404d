// The writer's rotation over the four parts, shared by the reservation and the drain, and the reservation's rare
// case of a write part that cannot take the record; the common case is inline in reservation.h.
#include "core/reservation.h"

namespace xdiag {

uint64_t last_written_time = 0;

xdiag_trace_buffer* start_next_part() noexcept
{
    xdiag_trace_system& system = trace_system();
    int32_t next = (system.writeIndex + 1) & 3;
    if (next == system.readIndex) {
        next = (next + 1) & 3;
    }
    system.writeIndex = next;
    xdiag_trace_buffer* part = &system.buffers[next];
    system.writeBuffer = part;
    part->cursor = part->begin;
    reservation_detail::store32(part->begin, 0);
    system.lastTimeHigh = -1;
    return part;
}

xdiag_trace_buffer* fresh_part_for(uint32_t needed) noexcept
{
    if (needed > trace_system().bufferSize) {
        return nullptr;
    }
    return start_next_part();
}

} // namespace xdiag
