// Message records (type 0xb0): a text with caller-described argument fields, or a text formatted from a printf
// format. Formatting goes into 256 bytes of the call's own before the buffer lock is taken, so no scratch text is
// shared between threads and the lock covers only the copy into the buffer.
#include <cstdio>

#include "xdiag.h"
#include "core/atomic_word.h"
#include "core/record_call.h"
#include "records/field_list.h"

namespace {

constexpr size_t kFormattedSize = 256;

} // namespace

extern "C" {

void xdiag_traceMessageArgs(const xdiag_trace_channel* channel, const char* text, int32_t count,
                            const xdiag_trace_field* fields) noexcept
{
    using namespace xdiag;
    if (fields == nullptr) {
        count = 0;
    }
    const uint32_t textLength = capped_text_length(text, XDIAG_MAX_TEXT_LENGTH);
    FieldListSize listSize;
    int32_t described = 0;
    for (; described < count && !listSize.oversize(); ++described) {
        listSize.add(fields[described].length, fields[described].type);
    }
    emit_record(channel, XDIAG_RECORD_MESSAGE, textLength, listSize.bytes(), [&](uint8_t* fixed, uint8_t* list) {
        if (textLength != 0) {
            std::memcpy(fixed, text, textLength);
        }
        FieldWriter writer(list);
        for (int32_t i = 0; i < described; ++i) {
            writer.add(fields[i]);
        }
        writer.end();
    });
}

void xdiag_traceVPrintf_impl(const xdiag_trace_channel* channel, const char* format, va_list arguments) noexcept
{
    using namespace xdiag;
    if (channel == nullptr || format == nullptr || load_relaxed(channel->enabled) == 0) {
        return;
    }
    char text[kFormattedSize];
    const int formatted = std::vsnprintf(text, sizeof text, format, arguments);
    // An output the C library cannot produce (an encoding error) is recorded as an empty message.
    const uint32_t textLength =
        formatted < 0 ? 1u : uint32_t(formatted) < kFormattedSize ? uint32_t(formatted) + 1u : uint32_t(kFormattedSize);
    text[textLength - 1] = '\0';
    emit_record(channel, XDIAG_RECORD_MESSAGE, textLength, 0,
                [&](uint8_t* fixed, uint8_t*) { std::memcpy(fixed, text, textLength); });
}

void xdiag_tracePrintf(const xdiag_trace_channel* channel, const char* format, ...) noexcept
{
    va_list arguments;
    va_start(arguments, format);
    xdiag_traceVPrintf_impl(channel, format, arguments);
    va_end(arguments);
}

} // extern "C"
