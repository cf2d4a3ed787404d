// The pieces the system-information writers are made of: appending bytes and formatted text to a caller's
// vector, JSON-escaping stored texts, and the running status that carries the first failure through a sequence
// of pieces while every piece is still written.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "xdiag.h"

namespace xdiag {

// Appends `count` bytes (a range outside the vector): the vector's end, then one insert there.
int32_t append_bytes(xstd_vector8* vector, const char* bytes, size_t count) noexcept;

// Appends the formatted text whole, however long it is.
int32_t append_vprintf(xstd_vector8* vector, const char* format, va_list arguments) noexcept;

// Appends the first `length` bytes of `text` (null: nothing) as the contents of a JSON string: '"', '\' and
// control characters escaped, valid UTF-8 unchanged, every byte that starts no valid UTF-8 sequence as \u00XX.
int32_t append_json_text(xstd_vector8* vector, const char* text, size_t length) noexcept;

// The running status of one writer: the status of its latest step until a step fails, the first failure after.
class JsonWriter {
public:
    explicit JsonWriter(xstd_vector8* vector) noexcept : vector_(vector) {}

    JsonWriter& step(int32_t status) noexcept
    {
        if (status_ >= 0) {
            status_ = status;
        }
        return *this;
    }
    // Literal text and numbers; stored texts go through text() instead.
    JsonWriter& piece(const char* format, ...) noexcept XDIAG_PRINTF_LIKE(2, 3);
    // A stored text, escaped, read up to its NUL or `limit` bytes, whichever comes first.
    JsonWriter& text(const char* text, size_t limit = SIZE_MAX) noexcept;
    // "key": when a key is given, nothing for null, so a writer serves as a member and as a value alone.
    JsonWriter& key(const char* key, size_t limit = SIZE_MAX) noexcept;

    int32_t status() const noexcept { return status_; }
    xstd_vector8* vector() const noexcept { return vector_; }

private:
    xstd_vector8* vector_;
    int32_t status_ = 0;
};

} // namespace xdiag
