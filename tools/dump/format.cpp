// Presentation helpers shared by the printers. Field types the library defines get their own form; every other
// type is the caller's, whose meaning only the caller knows, so it is shown as its bytes.
#include "format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text_encoding.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using xdiag_reader::Field;

namespace {

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

bool isId(const Field& field) { return field.type == XDIAG_FIELD_ID && field.data.size() == 4; }
bool isPair(const Field& field) { return field.type == XDIAG_FIELD_PAIR && field.data.size() == 8; }

std::string typeText(uint16_t type)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", unsigned(type));
    return text;
}

} // namespace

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

std::string hexWord(uint32_t value)
{
    // By hand rather than "0x%08x": the text output and --grep print several of these a record.
    static const char digits[] = "0123456789abcdef";
    char text[10] = {'0', 'x'};
    for (int digit = 9; digit >= 2; --digit, value >>= 4) {
        text[digit] = digits[value & 15];
    }
    return std::string(text, sizeof text);
}

std::string hexBytes(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string printable(const std::string& text)
{
    // Most texts need no escape and are ASCII: they pass as they are.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return uint8_t(c) >= 0x20 && uint8_t(c) < 0x7f && c != '"' && c != '\\'; })) {
        return text;
    }
    std::string escaped;
    for (char c : text) {
        const auto byte = uint8_t(c);
        switch (c) {
        case '"': escaped += "\\\""; break;
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02x", unsigned(byte));
                escaped += code;
            } else {
                escaped += c;
            }
        }
    }
    return xdiag_reader::toUtf8(escaped);
}

std::string quoted(const std::string& text)
{
    return "\"" + printable(text) + "\"";
}

std::string fieldText(const Field& field, bool& cut)
{
    const auto nul = std::find(field.data.begin(), field.data.end(), uint8_t(0));
    cut = !field.data.empty() && nul == field.data.end();
    return std::string(field.data.begin(), nul);
}

std::string fieldToText(const Field& field)
{
    if (field.type == XDIAG_FIELD_TEXT) {
        bool cut = false;
        const std::string text = quoted(fieldText(field, cut));
        return cut ? text + "(cut)" : text;
    }
    if (isId(field)) {
        return "id=" + std::to_string(wordAt(field.data, 0));
    }
    if (isPair(field)) {
        return "pair=" + hexWord(wordAt(field.data, 4)) + "," + hexWord(wordAt(field.data, 0));
    }
    return typeText(field.type) + "[" + hexBytes(field.data) + "]";
}

nlohmann::ordered_json fieldToJson(const Field& field)
{
    nlohmann::ordered_json out{{"type", field.type}};
    if (field.type == XDIAG_FIELD_TEXT) {
        bool cut = false;
        out["text"] = xdiag_reader::toUtf8(fieldText(field, cut));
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

std::string secondsText(double seconds)
{
    char text[48];
    // Whole microseconds in integers: the same digits as "%.6f" but much faster, which the text output needs.
    if (seconds > -1e12 && seconds < 1e12) {
        const long long micros = std::llround(seconds * 1e6);
        const unsigned long long magnitude = micros < 0 ? 0ull - (unsigned long long)micros : (unsigned long long)micros;
        char* end = text + sizeof text;
        char* at = end;
        unsigned long long rest = magnitude;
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
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

} // namespace xdiag_dump
