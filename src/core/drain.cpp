// The drain: hands out the oldest filled part by pointer and moves nothing but cursors. The part handed out last
// is skipped by the writer until the next drain call, which is what lets the client read it without a lock.
#include "xdiag.h"
#include "core/locks.h"
#include "core/reservation.h"

extern "C" {

int32_t xdiag_trace_getBuffer(uint32_t* size, uint8_t** data) noexcept
{
    using namespace xdiag;
    *size = 0;
    *data = nullptr;
    xdiag_trace_system& system = trace_system();
    if (system.initialized == 0) {
        return XDIAG_E_NOT_INITIALIZED;
    }
    // Filled parts are written no more, and the write part is handed over while the writers go on in the next.
    BufferGuard lock(BufferGuard::Writers::kRunOnOtherParts);
    if (lock.failed()) {
        return lock.status();
    }
    system.readIndex = -1;
    for (int32_t step = 1; step <= XDIAG_BUFFER_PARTS; ++step) {
        const int32_t index = (system.writeIndex + step) & 3;
        xdiag_trace_buffer& part = system.buffers[index];
        // The write part comes last, when the search found nothing before it, so the part the writer moves to is
        // empty. The writers are sent on to it without a stop when the word allows; else the word is closed first.
        const bool writePart = index == system.writeIndex;
        uint32_t filled = 0;
        const bool handedOver = writePart && hand_over_write_part(&filled);
        if (!handedOver) {
            if (writePart) {
                close_reservation();
            }
            filled = uint32_t(part.cursor - part.begin);
        }
        if (filled == 0) {
            continue;
        }
        system.readIndex = index;
        *data = part.begin;
        *size = filled;
        part.cursor = part.begin;
        if (writePart && !handedOver) {
            (void)start_next_part();
        }
        break;
    }
    return 0;
}

int32_t xdiag_trace_getBufferSize(uint64_t* total) noexcept
{
    *total = XDIAG_BUFFER_PARTS * xdiag::trace_system().bufferSize;
    return 0;
}

} // extern "C"
