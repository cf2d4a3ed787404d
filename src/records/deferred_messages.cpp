// Deferred message records (type 0xa3): the caller hands over its call site (format and place) and its arguments
// already laid out as a field list, so the record call only checks that the list frames the stream as readers will
// walk it, and copies both. Formatting happens in the reader.
#include <cstring>

#include "xdiag.h"
#include "core/record_call.h"

namespace xdiag {
namespace {

// Readers find the end of a record by walking its field list to the terminator: a list must end with it exactly
// at its last word, no field may claim bytes past it, and the fill behind a field's data must be zero, as every
// other record call writes it.
bool frames_stream(const uint8_t* list, uint32_t size) noexcept
{
    if (list == nullptr || size < 4 || (size & 3u) != 0) {
        return false;
    }
    uint32_t at = 0;
    for (;;) {
        uint32_t word;
        std::memcpy(&word, list + at, 4);
        if ((word >> 16) == XDIAG_FIELD_END) {
            return word == XDIAG_FIELD_TERMINATOR && at + 4 == size;
        }
        const uint32_t length = word & 0xffffu;
        const uint32_t next = at + 4 + ((length + 3u) & ~3u);
        if (next + 4 > size) {
            return false;
        }
        if ((length & 3u) != 0) {
            // The bytes behind the data are the upper ones of the field's last word.
            uint32_t last;
            std::memcpy(&last, list + at + 4 + (length & ~3u), 4);
            if ((last >> (8 * (length & 3u))) != 0) {
                return false;
            }
        }
        at = next;
    }
}

} // namespace
} // namespace xdiag

extern "C" {

void xdiag_traceDeferred(const xdiag_trace_channel* channel, const void* site, uint16_t siteLength,
                         const void* arguments, uint16_t argumentsLength) noexcept
{
    using namespace xdiag;
    const auto* list = static_cast<const uint8_t*>(arguments);
    if (site == nullptr || siteLength == 0 || !frames_stream(list, argumentsLength)) {
        return;
    }
    emit_record(channel, XDIAG_RECORD_DEFERRED, siteLength, argumentsLength, [&](uint8_t* fixed, uint8_t* fields) {
        copy_bytes(fixed, site, siteLength);
        copy_bytes(fields, list, argumentsLength);
    });
}

} // extern "C"
