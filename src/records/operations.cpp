// Operation records (type 0xac): an operation code, an optional 8-byte object identity and up to two fields.
// The id and name forms only build their fields and share the one record writer below; names are measured
// before the lock.
#include <cstring>

#include "xdiag.h"
#include "core/record_call.h"
#include "records/field_list.h"

namespace xdiag {
namespace {

// Sizes are settled before emit_record is called, and the lambda then fills the two areas it is
// handed. A null object or field is left out rather than stored as zeros.
void operation_record(const xdiag_trace_channel* channel, uint32_t operation, const void* object,
                      const xdiag_trace_field* first, const xdiag_trace_field* second) noexcept
{
    uint8_t head[12];
    std::memcpy(head, &operation, 4);
    uint32_t fixedLength = 4;
    if (object != nullptr) {
        // Copies the 8 bytes that object points to, not the pointer's own value, so a non-null
        // object must have 8 readable bytes.
        std::memcpy(head + 4, object, 8);
        fixedLength = 12;
    }
    const xdiag_trace_field* const fields[2] = {first, second};
    // Zero means no list at all, not even a terminator. One 4-byte id gives 4 for the terminator
    // plus 8 for the field, 12 in all.
    uint32_t fieldSize = 0;
    if (first != nullptr || second != nullptr) {
        FieldListSize listSize;
        for (const xdiag_trace_field* field : fields) {
            if (field != nullptr) {
                listSize.add(field->length, field->type);
            }
        }
        fieldSize = listSize.bytes();
    }
    emit_record(channel, XDIAG_RECORD_OPERATION, fixedLength, fieldSize, [&](uint8_t* fixed, uint8_t* list) {
        std::memcpy(fixed, head, fixedLength);
        // No list room was requested, so even a terminator would land outside the record.
        if (fieldSize == 0) {
            return;
        }
        FieldWriter writer(list);
        // Must skip the same nulls as the sizing loop, because the writer does not check its room.
        for (const xdiag_trace_field* field : fields) {
            if (field != nullptr) {
                writer.add(*field);
            }
        }
        writer.end();
    });
}

xdiag_trace_field name_field(const char* name) noexcept
{
    // The field borrows the caller's pointer, so the name must stay valid and unchanged until the
    // record is written.
    return xdiag_trace_field{uint16_t(capped_text_length(name, XDIAG_MAX_NAME_LENGTH)), XDIAG_FIELD_TEXT, name};
}

} // namespace
} // namespace xdiag

extern "C" {

void xdiag_traceOperation(const xdiag_trace_channel* channel, uint32_t operation, const void* object,
                          const xdiag_trace_field* first, const xdiag_trace_field* second) noexcept
{
    xdiag::operation_record(channel, operation, object, first, second);
}

void xdiag_traceOperationID(const xdiag_trace_channel* channel, uint32_t operation, const void* object,
                            uint32_t id) noexcept
{
    const xdiag_trace_field field{4, XDIAG_FIELD_ID, &id};
    xdiag::operation_record(channel, operation, object, &field, nullptr);
}

void xdiag_traceOperationName(const xdiag_trace_channel* channel, uint32_t operation, const void* object,
                              const char* name, const char* secondName) noexcept
{
    using namespace xdiag;
    const xdiag_trace_field first = name_field(name);
    // Only the second name is optional; the first gets a field even when null.
    if (secondName == nullptr) {
        operation_record(channel, operation, object, &first, nullptr);
        return;
    }
    const xdiag_trace_field second = name_field(secondName);
    operation_record(channel, operation, object, &first, &second);
}

} // extern "C"
