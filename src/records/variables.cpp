// Variable records (type 0xb3): a name in the fixed part and one value field, given as bytes of a caller-chosen
// field type or as text. A value too large for the 16-bit field list is refused as a whole.
#include <cstring>

#include "xdiag.h"
#include "core/record_call.h"
#include "records/field_list.h"

namespace xdiag {
namespace {

void variable_record(const xdiag_trace_channel* channel, const char* name, uint32_t type, uint32_t length,
                     const void* data) noexcept
{
    const uint32_t nameLength = capped_text_length(name, XDIAG_MAX_NAME_LENGTH);
    FieldListSize listSize;
    listSize.add(length, type);
    emit_record(channel, XDIAG_RECORD_VARIABLE, nameLength, listSize.bytes(), [&](uint8_t* fixed, uint8_t* list) {
        if (nameLength != 0) {
            std::memcpy(fixed, name, nameLength);
        }
        FieldWriter writer(list);
        writer.add(type, length, data);
        writer.end();
    });
}

} // namespace
} // namespace xdiag

extern "C" {

void xdiag_traceVariable(const xdiag_trace_channel* channel, const char* name, uint16_t type, uint32_t length,
                         const void* data) noexcept
{
    xdiag::variable_record(channel, name, type, length, data);
}

void xdiag_traceVariableString8(const xdiag_trace_channel* channel, const char* name, const char* value) noexcept
{
    using namespace xdiag;
    variable_record(channel, name, XDIAG_FIELD_TEXT, capped_text_length(value, XDIAG_MAX_TEXT_LENGTH), value);
}

} // extern "C"
