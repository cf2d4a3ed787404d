// The holder's side of a queued record: the same procedure as the caller's own, with the fill reached through the
// request, and the lock-free reservation opened again behind it, so that the records queued while it was closed
// are the last to take the lock. Out of line, since every record call's requests come here.
#include "core/record_call.h"

#include <new>

namespace xdiag {

uint64_t nested_record_drops = 0;

void serve_record(xhost::CombiningSlot* slot) noexcept
{
    RecordRequest& request = *std::launder(reinterpret_cast<RecordRequest*>(slot->payload));
    if (request.stagedSize != 0) {
        auto place = [&request](uint8_t* fixed, uint8_t*) { std::memcpy(fixed, request.staged, request.stagedSize); };
        write_record(request.channel, request.type, request.fixedLength, request.fieldSize, request.thread, place);
    } else {
        auto fill = [&request](uint8_t* fixed, uint8_t* fields) {
            request.call.fill(request.call.context, fixed, fields);
        };
        write_record(request.channel, request.type, request.fixedLength, request.fieldSize, request.thread, fill);
    }
    open_after_record();
}

} // namespace xdiag

extern "C" void xdiag_trace_getNestedDropCount(uint64_t* count) noexcept
{
    *count = __atomic_load_n(&xdiag::nested_record_drops, __ATOMIC_RELAXED);
}
