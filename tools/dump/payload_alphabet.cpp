// The characters the text output adds for each kind of payload, written beside the rules of text_printer.cpp and
// format.cpp that print them; the grep tests check every kind against the printed text, so a new word in the output
// that is missing here fails there.
#include "payload_alphabet.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "log_query.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;

namespace {

#define DIGITS "0123456789"
#define HEX_WORD "x0123456789abcdef"
// Hex words, "+" and the tail's hex bytes; a fixed part that is one text, quoted.
#define RAW_WORDS " +\"" HEX_WORD
// What {fmt} prints for integers, characters and pointers in every presentation but `c`: signs, padding, the
// 0x/0b prefixes and both cases of hex digits.
#define DEFERRED_WORDS RAW_WORDS "+- xXbBABCDEF"
// Floating values in every presentation: exponents, hex floats, inf and nan in both cases.
#define DEFERRED_FLOAT_WORDS ".eEpPxXinfaINFA"
#define DEFERRED_BOOL_WORDS "truefals"

// Beside the words of its fields (kFieldWords).
const char* const kWords[kPayloadWordsCount] = {
    "seq= lost" DIGITS,                                              // TimeSync
    " \"",                                                           // Message
    " op= object:" HEX_WORD,                                         // Operation
    " \"=-" DIGITS,                                                  // Variable
    "\"=-.e+infa?" DIGITS,                                           // FloatVariable
    "flag total=>captured first second " HEX_WORD,                   // NetworkData
    "\" batch= start= samples=:-." DIGITS,                           // Timeline
    "\"",                                                            // Span
    RAW_WORDS,                                                       // Raw
    DEFERRED_WORDS,                                                  // Deferred
    DEFERRED_WORDS DEFERRED_FLOAT_WORDS,                             // DeferredFloat
    DEFERRED_WORDS DEFERRED_BOOL_WORDS,                              // DeferredBool
    DEFERRED_WORDS DEFERRED_FLOAT_WORDS DEFERRED_BOOL_WORDS,         // DeferredFloatBool
};

// By bit of PayloadSources::fieldWords.
const char* const kFieldWords[kFieldWordsCount] = {
    " \"",                 // a text field
    "(cut)",               // a text cut at the writer's limit
    " id=" DIGITS,         // an id field
    " pair=," HEX_WORD,    // a pair field
    " []" HEX_WORD,        // a field of the caller's type, in hex
    " identity=" DIGITS,   // a span's identity
};

#undef DIGITS
#undef HEX_WORD
#undef RAW_WORDS
#undef DEFERRED_WORDS
#undef DEFERRED_FLOAT_WORDS
#undef DEFERRED_BOOL_WORDS

class Collector {
public:
    explicit Collector(PayloadSources& sources) : sources_(sources)
    {
        sources_.runCount = 0;
        sources_.fieldWords = 0;
    }

    void add(const void* bytes, size_t length, bool printableOnly = false)
    {
        if (length == 0) {
            return;
        }
        if (sources_.runCount == kMaxTextRuns) {
            overflow_ = true;
            return;
        }
        sources_.runs[sources_.runCount++] = TextRun{static_cast<const uint8_t*>(bytes), length, printableOnly};
    }
    void add(const std::string& text) { add(text.data(), text.size()); }
    // A field as the output prints it: its words, and a text's bytes.
    void addField(const Field& field)
    {
        if (field.type == XDIAG_FIELD_TEXT) {
            // The text ends at its first NUL; without one it was cut.
            const auto* nul = static_cast<const uint8_t*>(std::memchr(field.data.data(), 0, field.data.size()));
            add(field.data.data(), nul != nullptr ? size_t(nul - field.data.data()) : field.data.size());
            const bool cut = !field.data.empty() && nul == nullptr;
            sources_.fieldWords |= kTextWords | (cut ? kCutWords : 0);
        } else if (field.type == XDIAG_FIELD_ID && field.data.size() == 4) {
            sources_.fieldWords |= kIdWords;
        } else if (field.type == XDIAG_FIELD_PAIR && field.data.size() == 8) {
            sources_.fieldWords |= kPairWords;
        } else {
            sources_.fieldWords |= kHexWords;
        }
    }
    void addFields(const std::vector<Field>& fields)
    {
        for (const Field& field : fields) {
            addField(field);
        }
    }
    void addWords(unsigned words) { sources_.fieldWords |= words; }
    // The fixed part of a raw record, in one piece so that a text within it stays whole.
    void addFixed(const Raw& raw, bool printableOnly, size_t from = 0, bool toNul = false)
    {
        std::vector<uint8_t>& fixed = sources_.fixed;
        fixed.resize(raw.words.size() * 4 + raw.tail.size());
        uint8_t* at = fixed.data();
        for (uint32_t word : raw.words) {
            *at++ = uint8_t(word);
            *at++ = uint8_t(word >> 8);
            *at++ = uint8_t(word >> 16);
            *at++ = uint8_t(word >> 24);
        }
        std::copy(raw.tail.begin(), raw.tail.end(), at);
        size_t length = fixed.size() - from;
        if (toNul) {
            const void* nul = std::memchr(fixed.data() + from, 0, length);
            length = nul != nullptr ? size_t(static_cast<const uint8_t*>(nul) - (fixed.data() + from)) : length;
        }
        add(fixed.data() + from, length, printableOnly);
    }
    void finish(PayloadWords words)
    {
        sources_.words = overflow_ ? PayloadWords::Unbounded : words;
        sources_.quotedWithinRuns = words < PayloadWords::Deferred;
    }

private:
    PayloadSources& sources_;
    bool overflow_ = false;
};

uint8_t fixedByte(const Raw& raw, size_t at)
{
    const size_t inWords = raw.words.size() * 4;
    return at < inWords ? uint8_t(raw.words[at / 4] >> (8 * (at % 4))) : raw.tail[at - inWords];
}

// A deferred message prints its format with the arguments in place. Presentations that print any character (an
// integer as `c`, `?` escapes, `L` and `n` locale forms) leave its characters unbounded; so does a replacement
// field left open, which the check in front of the formatting would reject anyway.
PayloadWords deferredWords(const Raw& raw, Collector& collect)
{
    const size_t length = raw.words.size() * 4 + raw.tail.size();
    size_t end = 0;
    while (end < length && fixedByte(raw, end) != 0) {
        ++end;
    }
    for (size_t at = 0; at < end; ++at) {
        if (fixedByte(raw, at) != '{') {
            continue;
        }
        if (at + 1 < end && fixedByte(raw, at + 1) == '{') {
            ++at;
            continue;
        }
        int depth = 1;
        for (++at; at < end && depth > 0; ++at) {
            const uint8_t c = fixedByte(raw, at);
            depth += c == '{' ? 1 : c == '}' ? -1 : 0;
            if (c == 'c' || c == '?' || c == 'L' || c == 'n') {
                return PayloadWords::Unbounded;
            }
        }
        if (depth > 0) {
            return PayloadWords::Unbounded;
        }
        --at;
    }
    bool floating = false;
    bool boolean = false;
    // The fields as arguments, and as a record the reader does not format prints them.
    for (const Field& field : raw.fields) {
        floating = floating || field.type == XDIAG_FIELD_FLOAT;
        boolean = boolean || field.type == XDIAG_FIELD_BOOL;
        if (field.type == XDIAG_FIELD_CHAR) {
            collect.add(field.data.data(), field.data.size());
        }
        collect.addField(field);
    }
    collect.addFixed(raw, false);
    return floating && boolean ? PayloadWords::DeferredFloatBool
           : floating          ? PayloadWords::DeferredFloat
           : boolean           ? PayloadWords::DeferredBool
                               : PayloadWords::Deferred;
}

// The layout the text output prints as a span's name and identity.
bool namedSpan(const Record& record, const Raw& raw)
{
    const size_t length = raw.words.size() * 4 + raw.tail.size();
    return (record.type == XDIAG_RECORD_SPAN_OPEN || record.type == XDIAG_RECORD_SPAN_CLOSE) && !record.flagged &&
           length >= 9 && fixedByte(raw, length - 1) == 0;
}

struct SourcesOf {
    Collector& collect;
    const Record& record;

    PayloadWords operator()(const TimeSync&) const { return PayloadWords::TimeSync; }
    PayloadWords operator()(const Message& message) const
    {
        collect.add(message.text);
        collect.addWords(message.cut ? kCutWords : 0);
        collect.addFields(message.arguments);
        return PayloadWords::Message;
    }
    PayloadWords operator()(const Operation& operation) const
    {
        collect.addFields(operation.fields);
        return PayloadWords::Operation;
    }
    PayloadWords operator()(const Variable& variable) const
    {
        collect.add(variable.name);
        collect.addWords(variable.nameCut ? kCutWords : 0);
        if (variable.floating) {
            return PayloadWords::FloatVariable;
        }
        const uint16_t type = variable.value.type;
        if (!variable.number || !(type == XDIAG_FIELD_ID || (type >= XDIAG_FIELD_SIGNED && type <= XDIAG_FIELD_CHAR))) {
            collect.addField(variable.value);
        }
        return PayloadWords::Variable;
    }
    PayloadWords operator()(const NetworkData& data) const
    {
        collect.addField(data.data);
        return PayloadWords::NetworkData;
    }
    PayloadWords operator()(const Timeline& timeline) const
    {
        collect.add(timeline.name);
        return PayloadWords::Timeline;
    }
    PayloadWords operator()(const Raw& raw) const
    {
        switch (record.type) {
        case kTimeAnchorType:
        case XDIAG_RECORD_NAME:
            return PayloadWords::Unbounded;
        case XDIAG_RECORD_DEFERRED:
            return deferredWords(raw, collect);
        default:
            break;
        }
        if (namedSpan(record, raw)) {
            // The name behind the 8 bytes of the identity, up to its NUL.
            collect.addFixed(raw, false, 8, true);
            bool identity = false;
            for (size_t at = 0; at < 8; ++at) {
                identity = identity || fixedByte(raw, at) != 0;
            }
            collect.addWords(identity ? kIdentityWords : 0);
            return PayloadWords::Span;
        }
        // With fields behind it the fixed part prints in hex.
        if (raw.fields.empty()) {
            collect.addFixed(raw, true);
        }
        collect.addFields(raw.fields);
        return PayloadWords::Raw;
    }
};

} // namespace

namespace {

// Any byte below 0x20 or 0x7f, eight bytes at a time: most texts hold none, and their runs are passed whole.
bool holdsControl(const uint8_t* bytes, size_t length)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + at, 8);
        const uint64_t del = word ^ (ones * 0x7f);
        if ((((word - ones * 0x20) & ~word) | ((del - ones) & ~del)) & highs) {
            return true;
        }
    }
    return std::any_of(bytes + at, bytes + length, [](uint8_t byte) { return byte < 0x20 || byte == 0x7f; });
}

bool holds(const TextRun& run, uint8_t byte) { return std::memchr(run.bytes, byte, run.length) != nullptr; }

// `\xhh` for the control bytes other than tab, line feed and carriage return.
bool hexEscaped(const TextRun& run)
{
    return !run.printableOnly && holdsControl(run.bytes, run.length) &&
           std::any_of(run.bytes, run.bytes + run.length, [](uint8_t byte) {
               return (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte == 0x7f;
           });
}

bool lowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

} // namespace

RunPrint runPrint(const TextRun& run)
{
    size_t length = run.length;
    if (run.printableOnly) {
        if (!isPrintableText(run.bytes, run.length)) {
            return RunPrint::Not;
        }
        --length;
    }
    const TextRun text{run.bytes, length, run.printableOnly};
    return holdsControl(text.bytes, length) || holds(text, '"') || holds(text, '\\') ? RunPrint::Escaped
                                                                                    : RunPrint::AsBytes;
}

bool mayBeginInEscape(const TextRun& run, char first)
{
    switch (first) {
    case 'n': return !run.printableOnly && holds(run, '\n');
    case 'r': return !run.printableOnly && holds(run, '\r');
    case 't': return holds(run, '\t');
    default: return (first == 'x' || lowerHexDigit(first)) && hexEscaped(run);
    }
}

bool mayPrint(const TextRun& run, char c)
{
    if (holds(run, uint8_t(c))) {
        return true;
    }
    if (c == '\\') {
        return holds(run, '"') || holds(run, '\\') || holds(run, '\t') ||
               (!run.printableOnly && holdsControl(run.bytes, run.length));
    }
    return mayBeginInEscape(run, c);
}

std::string payloadWordsOf(PayloadWords words, unsigned fieldWords)
{
    std::string all = words == PayloadWords::Unbounded ? "" : kWords[size_t(words)];
    for (size_t bit = 0; bit < kFieldWordsCount; ++bit) {
        if ((fieldWords & (1u << bit)) != 0) {
            all += kFieldWords[bit];
        }
    }
    return all;
}

void payloadSources(const Record& record, PayloadSources& sources)
{
    Collector collect(sources);
    collect.finish(std::visit(SourcesOf{collect, record}, record.payload));
}

} // namespace xdiag_dump
