// Presentation helpers shared by the printers. Field types the library defines get their own form; every other
// type is the caller's, whose meaning only the caller knows, so it is shown as its bytes.
#include "format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "text_encoding.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using xdiag_reader::Field;

// Reads four bytes as a little-endian word: 78 56 34 12 gives 0x12345678. Nothing checks the
// range, so the caller must know that at + 3 lies inside `bytes`. Widening before the shift keeps
// a top byte of 0x80 or more out of signed int overflow.
uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

namespace {

const char kHexDigits[] = "0123456789abcdef";

// The size is part of the test because a match leads straight to wordAt. A field with the right
// type but another length fails here and is shown as hex bytes instead.
bool isId(const Field& field) { return field.type == XDIAG_FIELD_ID && field.data.size() == 4; }
bool isPair(const Field& field) { return field.type == XDIAG_FIELD_PAIR && field.data.size() == 8; }

void appendTypeText(std::string& out, uint16_t type)
{
    // Four digits, zero-padded, so 0x2a becomes "0x002a". The top digit needs no mask, since a
    // uint16_t shifted by 12 is at most 15. The array has no terminator, hence the append by size.
    const char text[6] = {'0', 'x', kHexDigits[type >> 12], kHexDigits[(type >> 8) & 15], kHexDigits[(type >> 4) & 15],
                          kHexDigits[type & 15]};
    out.append(text, sizeof text);
}

std::string typeText(uint16_t type)
{
    std::string text;
    appendTypeText(text, type);
    return text;
}

} // namespace

// Two message types share one name, as do the two netdata types, so the result can't be mapped
// back to a single type number. An unknown type comes out as its hex number.
std::string kindName(uint16_t type)
{
    switch (type) {
    case XDIAG_RECORD_TIMESYNC: return "time-sync";
    case xdiag_reader::kTimeAnchorType: return "anchor";
    case XDIAG_RECORD_NAME: return "name";
    case XDIAG_RECORD_OPERATION: return "operation";
    case XDIAG_RECORD_MESSAGE:
    case XDIAG_RECORD_DEFERRED: return "message";
    case XDIAG_RECORD_SPAN_OPEN: return "span-open";
    case XDIAG_RECORD_SPAN_CLOSE: return "span-close";
    case XDIAG_RECORD_VARIABLE: return "variable";
    case XDIAG_RECORD_IPDATA_FLAGGED:
    case XDIAG_RECORD_IPDATA: return "netdata";
    case XDIAG_RECORD_TIMELINE: return "timeline";
    default: return typeText(type);
    }
}

std::string kindName(const xdiag_reader::RecordFrame& frame)
{
    // These two type numbers get their names only when the frame is marked as a library record;
    // otherwise the bare number is shown. All other types are named whatever the flag says.
    const bool added = frame.type == xdiag_reader::kTimeAnchorType || frame.type == XDIAG_RECORD_NAME;
    return added && !frame.libraryRecord ? typeText(frame.type) : kindName(frame.type);
}

void appendHexWord(std::string& out, uint32_t value)
{
    // By hand rather than "0x%08x": the text output and --grep print several of these a record.
    char text[10] = {'0', 'x'};
    // Fills from the last digit back to index 2, just after "0x", so leading zeros are kept: 0x1f
    // gives "0x0000001f".
    for (int digit = 9; digit >= 2; --digit, value >>= 4) {
        text[digit] = kHexDigits[value & 15];
    }
    out.append(text, sizeof text);
}

std::string hexWord(uint32_t value)
{
    std::string text;
    appendHexWord(text, value);
    return text;
}

void appendHexBytes(std::string& out, const uint8_t* bytes, size_t length)
{
    const size_t start = out.size();
    // Grows the string once and writes in place. With length 0, `at` points at the terminator and
    // the loop never writes.
    out.resize(start + length * 2);
    char* at = &out[start];
    for (size_t i = 0; i < length; ++i) {
        *at++ = kHexDigits[bytes[i] >> 4];
        *at++ = kHexDigits[bytes[i] & 15];
    }
}

std::string hexBytes(const std::vector<uint8_t>& bytes)
{
    std::string text;
    appendHexBytes(text, bytes.data(), bytes.size());
    return text;
}

void appendPrintable(std::string& out, const char* text, size_t length)
{
    // Most texts need no escape and are ASCII: they pass as they are.
    if (std::all_of(text, text + length,
                    [](char c) { return uint8_t(c) >= 0x20 && uint8_t(c) < 0x7f && c != '"' && c != '\\'; })) {
        out.append(text, length);
        return;
    }
    // Marks where this text begins, so that the conversion at the end leaves alone whatever `out`
    // already held.
    const size_t start = out.size();
    bool high = false;
    for (const char* c = text; c != text + length; ++c) {
        const auto byte = uint8_t(*c);
        switch (*c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The test uses the unsigned byte, because a plain char may be signed and bytes from
            // 0x80 up would then compare as below 0x20. Escape (27) becomes \x1b.
            if (byte < 0x20 || byte == 0x7f) {
                const char code[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
                out.append(code, sizeof code);
            } else {
                high = high || byte >= 0x80;
                out += *c;
            }
        }
    }
    if (high) {
        const std::string escaped = out.substr(start);
        out.resize(start);
        out += xdiag_reader::toUtf8(escaped);
    }
}

std::string printable(const std::string& text)
{
    std::string out;
    appendPrintable(out, text.data(), text.size());
    return out;
}

void appendQuoted(std::string& out, const char* text, size_t length)
{
    out += '"';
    appendPrintable(out, text, length);
    out += '"';
}

std::string quoted(const std::string& text)
{
    std::string out;
    appendQuoted(out, text.data(), text.size());
    return out;
}

std::string fieldText(const Field& field, bool& cut)
{
    // Text ends at the first zero byte: 'a' 'b' 0 'c' gives "ab". Without a zero the whole field
    // is taken and `cut` is set; an empty field gives empty text and is not cut.
    const auto nul = std::find(field.data.begin(), field.data.end(), uint8_t(0));
    cut = !field.data.empty() && nul == field.data.end();
    return std::string(field.data.begin(), nul);
}

void appendDecimal(std::string& out, uint64_t value)
{
    // Holds the longest uint64_t, 18446744073709551615, which has 20 digits. They are written from
    // the end backwards, and the do-while makes 0 print as "0".
    char text[20];
    char* at = text + sizeof text;
    do {
        *--at = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(at, size_t(text + sizeof text - at));
}

void appendDecimal(std::string& out, int64_t value)
{
    if (value < 0) {
        out += '-';
    }
    // The magnitude is taken in unsigned arithmetic, since negating the lowest int64_t would
    // overflow. Both arms are uint64_t, which selects the other overload rather than this one
    // again.
    appendDecimal(out, value < 0 ? 0 - uint64_t(value) : uint64_t(value));
}

void appendField(std::string& out, const Field& field)
{
    if (field.type == XDIAG_FIELD_TEXT) {
        const auto* text = reinterpret_cast<const char*>(field.data.data());
        const auto* nul = static_cast<const char*>(std::memchr(text, 0, field.data.size()));
        appendQuoted(out, text, nul != nullptr ? size_t(nul - text) : field.data.size());
        // The mark goes after the closing quote, so it can't be mistaken for part of the text.
        if (nul == nullptr && !field.data.empty()) {
            out += "(cut)";
        }
    } else if (isId(field)) {
        out += "id=";
        // The cast is needed: a uint32_t argument would be ambiguous between the two appendDecimal
        // overloads.
        appendDecimal(out, uint64_t(wordAt(field.data, 0)));
    } else if (isPair(field)) {
        out += "pair=";
        // The word stored second is printed first: 01 00 00 00 02 00 00 00 gives
        // pair=0x00000002,0x00000001. fieldToJson uses the same order for "first" and "second", so
        // change both together.
        appendHexWord(out, wordAt(field.data, 4));
        out += ',';
        appendHexWord(out, wordAt(field.data, 0));
    } else {
        appendTypeText(out, field.type);
        out += '[';
        appendHexBytes(out, field.data.data(), field.data.size());
        out += ']';
    }
}

std::string fieldToText(const Field& field)
{
    std::string text;
    appendField(text, field);
    return text;
}

nlohmann::ordered_json fieldToJson(const Field& field)
{
    nlohmann::ordered_json out{{"type", field.type}};
    if (field.type == XDIAG_FIELD_TEXT) {
        bool cut = false;
        // No escaping here, unlike the text form, because the JSON serializer does its own. It
        // does require valid UTF-8, hence the conversion.
        out["text"] = xdiag_reader::toUtf8(fieldText(field, cut));
        // The key is present only when the text was cut; its absence means a complete text.
        if (cut) {
            out["cut"] = true;
        }
    } else if (isId(field)) {
        out["id"] = wordAt(field.data, 0);
    } else if (isPair(field)) {
        out["first"] = wordAt(field.data, 4);
        out["second"] = wordAt(field.data, 0);
    } else {
        out["hex"] = hexBytes(field.data);
    }
    return out;
}

bool numberIsWholeValue(uint16_t type)
{
    // The range test depends on the numeric order of the constants: every type from
    // XDIAG_FIELD_SIGNED through XDIAG_FIELD_CHAR counts. Only the type is looked at, not the
    // length of the data.
    return type == XDIAG_FIELD_ID || (type >= XDIAG_FIELD_SIGNED && type <= XDIAG_FIELD_CHAR);
}

std::string secondsText(double seconds)
{
    char text[48];
    // Whole microseconds in integers: the same digits as "%.6f" but much faster, which the text output needs.
    if (seconds > -1e12 && seconds < 1e12) {
        // Below 1e12 seconds the product stays under about 1e18, which fits a long long. The sign
        // is taken after rounding, so -0.0000001 prints as "0.000000".
        const long long micros = std::llround(seconds * 1e6);
        const unsigned long long magnitude = micros < 0 ? 0ull - (unsigned long long)micros : (unsigned long long)micros;
        char* end = text + sizeof text;
        char* at = end;
        unsigned long long rest = magnitude;
        // Built from the right: six decimals, the point, then at least one whole digit. For -1.5,
        // micros is -1500000, which yields 000000... no, 500000, then ".", "1" and "-", read as
        // "-1.500000".
        for (int digit = 0; digit < 6; ++digit) {
            *--at = char('0' + rest % 10);
            rest /= 10;
        }
        *--at = '.';
        do {
            *--at = char('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (micros < 0) {
            *--at = '-';
        }
        return std::string(at, end);
    }
    // Reached by values of 1e12 or more in size, infinities, and NaN, which fails both comparisons
    // above.
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

} // namespace xdiag_dump
