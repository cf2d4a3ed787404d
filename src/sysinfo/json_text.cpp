// Stored texts in JSON strings. Host names, task names, channel texts and subsystem paths are whatever clients
// stored, so each is escaped on the way out: '"', '\' and control characters as JSON requires, valid UTF-8 as it
// is, and any other byte as \u00XX (read as Latin-1), which keeps the document valid JSON in valid UTF-8.
#include <cstring>

#include "sysinfo/json_writer.h"

namespace xdiag {

namespace {

constexpr size_t kChunk = 1024;
constexpr size_t kLongestOutput = 6; // \u00XX; a UTF-8 sequence is at most 4

// Length of the well-formed UTF-8 sequence of two to four bytes at `bytes`, or 0 when none starts there:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence(const uint8_t* bytes, size_t left) noexcept
{
    const uint8_t lead = bytes[0];
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (left < length || bytes[1] < low || bytes[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xbf) {
            return 0;
        }
    }
    return length;
}

// Writes the JSON form of the character at `bytes` to `out`; returns the input bytes it took, adds to *used.
size_t escape_one(const uint8_t* bytes, size_t left, char* out, size_t* used) noexcept
{
    static const char hex[] = "0123456789abcdef";
    const uint8_t byte = bytes[0];
    char* at = out + *used;
    const char* shortForm = nullptr;
    switch (byte) {
    case '"': shortForm = "\\\""; break;
    case '\\': shortForm = "\\\\"; break;
    case '\b': shortForm = "\\b"; break;
    case '\f': shortForm = "\\f"; break;
    case '\n': shortForm = "\\n"; break;
    case '\r': shortForm = "\\r"; break;
    case '\t': shortForm = "\\t"; break;
    default: break;
    }
    if (shortForm != nullptr) {
        at[0] = shortForm[0];
        at[1] = shortForm[1];
        *used += 2;
        return 1;
    }
    if (byte >= 0x20 && byte < 0x80) {
        at[0] = char(byte);
        *used += 1;
        return 1;
    }
    const size_t sequence = byte < 0x80 ? 0 : utf8_sequence(bytes, left);
    if (sequence > 0) {
        std::memcpy(at, bytes, sequence);
        *used += sequence;
        return sequence;
    }
    std::memcpy(at, "\\u00", 4);
    at[4] = hex[byte >> 4];
    at[5] = hex[byte & 0x0f];
    *used += 6;
    return 1;
}

} // namespace

int32_t append_json_text(xstd_vector8* vector, const char* text, size_t length) noexcept
{
    JsonWriter out(vector);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    char chunk[kChunk];
    size_t used = 0;
    for (size_t i = 0; i < length;) {
        if (used > kChunk - kLongestOutput) {
            out.step(append_bytes(vector, chunk, used));
            used = 0;
        }
        i += escape_one(bytes + i, length - i, chunk, &used);
    }
    if (used > 0) {
        out.step(append_bytes(vector, chunk, used));
    }
    return out.status();
}

JsonWriter& JsonWriter::text(const char* text, size_t limit) noexcept
{
    const size_t length = text == nullptr ? 0 : strnlen(text, limit);
    return step(append_json_text(vector_, text, length));
}

JsonWriter& JsonWriter::key(const char* key, size_t limit) noexcept
{
    if (key == nullptr) {
        return *this;
    }
    return piece("\"").text(key, limit).piece("\":");
}

} // namespace xdiag
