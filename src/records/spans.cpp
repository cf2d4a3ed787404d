// Span records (types 0xa5 and 0xa6): the same fixed part opens and closes a span, an 8-byte identity and the
// span's name, so a close still names its span when the part that held the open was lost.
#include <cstring>

#include "xdiag.h"
#include "core/record_call.h"

namespace xdiag {
namespace {

void span_record(const xdiag_trace_channel* channel, uint32_t type, const char* name, uint64_t identity) noexcept
{
    const uint32_t nameLength = capped_text_length(name, XDIAG_MAX_NAME_LENGTH);
    emit_record(channel, type, 8 + nameLength, 0, [&](uint8_t* fixed, uint8_t*) {
        std::memcpy(fixed, &identity, 8);
        copy_bytes(fixed + 8, name, nameLength);
    });
}

} // namespace
} // namespace xdiag

extern "C" {

void xdiag_traceSpanOpen(const xdiag_trace_channel* channel, const char* name, uint64_t identity) noexcept
{
    xdiag::span_record(channel, XDIAG_RECORD_SPAN_OPEN, name, identity);
}

void xdiag_traceSpanClose(const xdiag_trace_channel* channel, const char* name, uint64_t identity) noexcept
{
    xdiag::span_record(channel, XDIAG_RECORD_SPAN_CLOSE, name, identity);
}

} // extern "C"
