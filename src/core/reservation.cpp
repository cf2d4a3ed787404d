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

void start_part(xdiag_trace_buffer& part) noexcept
{
    part.cursor = part.begin;
    __atomic_store_n(reinterpret_cast<uint32_t*>(part.begin), 0u, __ATOMIC_RELAXED);
    // The records that follow overwrite the earlier lap's bytes behind it only after the zero word is in place.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    trace_system().lastTimeHigh = -1;
}

xdiag_trace_buffer* fresh_part_for(uint32_t needed) noexcept
{
    if (needed > trace_system().bufferSize) {
        return nullptr;
    }
    xdiag_trace_buffer* part = rotate_writer();
    start_part(*part);
    return part;
}

} // namespace xdiag
