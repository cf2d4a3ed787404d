// Appending text to a caller's vector. Formatted text goes through a 1024-byte area on the stack; only when it
// does not fit is it formatted a second time, straight into room made at the vector's end, so no piece is ever
// cut and nothing is allocated besides the vector's own growth.
#include <cstdio>

#include "sysinfo/json_writer.h"

namespace xdiag {

namespace {

constexpr size_t kFormatArea = 1024;

// Formats `length` characters (known from a first pass) into room grown at the end of the vector. A failure
// after the growth takes the vector back to its old size, so a failed piece leaves no half-written bytes.
int32_t format_at_end(xstd_vector8* vector, size_t length, const char* format, va_list arguments) noexcept
{
    size_t oldSize = 0;
    int32_t status = xstd_vector8_getSize(vector, &oldSize);
    if (status < 0) {
        return status;
    }
    const uint8_t zero = 0;
    status = xstd_vector8_resizeFill(vector, oldSize + length + 1, &zero);
    if (status < 0) {
        return status;
    }
    uint8_t* begin = nullptr;
    size_t size = 0;
    status = xstd_vector8_getBeginSize(vector, &begin, &size);
    if (status >= 0) {
        std::vsnprintf(reinterpret_cast<char*>(begin) + oldSize, length + 1, format, arguments);
        status = xstd_vector8_resizeFill(vector, oldSize + length, &zero); // drops the formatter's NUL
    }
    if (status < 0) {
        (void)xstd_vector8_resizeFill(vector, oldSize, &zero);
    }
    return status;
}

} // namespace

int32_t append_bytes(xstd_vector8* vector, const char* bytes, size_t count) noexcept
{
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    const int32_t status = xstd_vector8_getBeginEnd(vector, &begin, &end);
    if (status < 0) {
        return status;
    }
    const uint8_t* first = reinterpret_cast<const uint8_t*>(bytes);
    return xstd_vector8_insert(vector, end, first, first + count);
}

int32_t append_vprintf(xstd_vector8* vector, const char* format, va_list arguments) noexcept
{
    if (format == nullptr) {
        return XSYS_E_INVALID;
    }
    char area[kFormatArea];
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(area, sizeof area, format, arguments);
    int32_t status;
    if (length < 0) {
        status = XSYS_E_INVALID; // an encoding error of the formatter: nothing to append
    } else if (size_t(length) < sizeof area) {
        status = append_bytes(vector, area, size_t(length));
    } else {
        status = format_at_end(vector, size_t(length), format, again);
    }
    va_end(again);
    return status;
}

JsonWriter& JsonWriter::piece(const char* format, ...) noexcept
{
    va_list arguments;
    va_start(arguments, format);
    step(append_vprintf(vector_, format, arguments));
    va_end(arguments);
    return *this;
}

} // namespace xdiag

extern "C" int32_t xdiag_trace_writePrintf(xstd_vector8* vector, const char* format, ...) noexcept
{
    va_list arguments;
    va_start(arguments, format);
    const int32_t status = xdiag::append_vprintf(vector, format, arguments);
    va_end(arguments);
    return status;
}
