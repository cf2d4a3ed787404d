// UTF-8 with a Latin-1 fallback for the 8-bit texts of logs; see text_encoding.h.
#include "text_encoding.h"

#include <algorithm>

#include <cstdint>

namespace xdiag_reader {

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there does not start one.
size_t sequenceLength(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return uint8_t(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint32_t low = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        // 0xc0 and 0xc1 are left out because they could only encode values below 0x80, which one
        // byte already covers.
        length = 2;
        low = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read; a sequence cut off by the end of the text
    // counts as malformed.
    if (at + length > text.size()) {
        return 0;
    }
    // The shift leaves the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four. 0xc3 0xa9 gives 3, then 3 << 6 | 0x29 = 0xe9.
    uint32_t code = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(at + i) & 0x3f);
    }
    // Rejects overlong forms (0xe0 0x80 0x80 decodes to 0, below 0x800), UTF-16 surrogates and
    // values past the last code point.
    if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return 0;
    }
    return length;
}

} // namespace

std::string toUtf8(const std::string& text, std::vector<size_t>* sources)
{
    // The shortcut is taken only without `sources`, since that map has to be filled even for plain
    // ASCII.
    if (sources == nullptr && std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x80; })) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    if (sources != nullptr) {
        sources->clear();
        sources->reserve(text.size());
    }
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceLength(text, at);
        if (length > 0) {
            out.append(text, at, length);
            if (sources != nullptr) {
                sources->insert(sources->end(), length, at);
            }
            at += length;
            continue;
        }
        // Only bytes from 0x80 up get here, so two output bytes always suffice: 0xe9 becomes 0xc3
        // 0xa9.
        const uint8_t byte = uint8_t(text[at]);
        out += char(0xc0 | byte >> 6);
        out += char(0x80 | (byte & 0x3f));
        if (sources != nullptr) {
            sources->insert(sources->end(), 2, at);
        }
        ++at;
    }
    return out;
}

} // namespace xdiag_reader
