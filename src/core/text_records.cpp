// The two raw record calls: a caller-chosen type whose fixed part is a text, or some data bytes and a text.
#include <cstring>

#include "xdiag.h"
#include "core/record_call.h"

extern "C" {

void xdiag_traceRecordWithText(const xdiag_trace_channel* channel, uint16_t type, const char* text) noexcept
{
    using namespace xdiag;
    const uint32_t textLength = capped_text_length(text, XDIAG_MAX_TEXT_LENGTH);
    emit_record(channel, type, textLength, 0, [&](uint8_t* fixed, uint8_t*) {
        copy_bytes(fixed, text, textLength);
    });
}

void xdiag_traceRecordDataWithText(const xdiag_trace_channel* channel, uint16_t type, const void* data,
                                   uint16_t length, const char* text) noexcept
{
    using namespace xdiag;
    // Too much for one record: the text gives way first, then the data, so the size word never overflows.
    const uint32_t dataLength = length < XDIAG_MAX_FIXED_LENGTH ? length : XDIAG_MAX_FIXED_LENGTH;
    uint32_t textLength = capped_text_length(text, XDIAG_MAX_TEXT_LENGTH);
    if (dataLength + textLength > XDIAG_MAX_FIXED_LENGTH) {
        textLength = XDIAG_MAX_FIXED_LENGTH - dataLength;
    }
    emit_record(channel, type, dataLength + textLength, 0, [&](uint8_t* fixed, uint8_t*) {
        // Null data stands for zero bytes, as in every other record call.
        if (data == nullptr) {
            std::memset(fixed, 0, dataLength);
        } else if (dataLength != 0) {
            std::memcpy(fixed, data, dataLength);
        }
        if (textLength != 0) {
            std::memcpy(fixed + dataLength, text, textLength);
        }
    });
}

} // extern "C"
