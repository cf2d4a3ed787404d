// The characters the text output adds for each kind of payload, written beside the rules of text_printer.cpp and
// format.cpp that print them; the grep tests check every kind against the printed text, so a new word in the output
// that is missing here fails there.
#include "payload_alphabet.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;

namespace {

// A field: "text"(cut), id=7, pair=0x..,0x.., or 0x0042[00ff].
#define FIELD_WORDS " \"(cut)id=pair,[]0123456789abcdefx"
// Hex words, "+" and the tail's hex bytes, fields; a fixed part that is one text, quoted.
#define RAW_WORDS "+" FIELD_WORDS
// What {fmt} prints for integers, characters and pointers in every presentation but `c`: signs, padding, the
// 0x/0b prefixes and both cases of hex digits.
#define DEFERRED_WORDS RAW_WORDS "+- xXbBABCDEF"
// Floating values in every presentation: exponents, hex floats, inf and nan in both cases.
#define DEFERRED_FLOAT_WORDS ".eEpPxXinfaINFA"
#define DEFERRED_BOOL_WORDS "truefals"

const char* const kWords[kPayloadWordsCount] = {
    "seq= lost0123456789",                                           // TimeSync
    FIELD_WORDS,                                                     // Message
    "op=x object:" FIELD_WORDS,                                      // Operation
    "=-" FIELD_WORDS,                                                // Variable
    "=-.e+infa?" FIELD_WORDS,                                        // FloatVariable
    "flag total=>captured first second" FIELD_WORDS,                 // NetworkData
    "\" batch= start= samples=:-.0123456789",                       // Timeline
    "\" identity=0123456789",                                       // Span
    RAW_WORDS,                                                       // Raw
    DEFERRED_WORDS,                                                  // Deferred
    DEFERRED_WORDS DEFERRED_FLOAT_WORDS,                             // DeferredFloat
    DEFERRED_WORDS DEFERRED_BOOL_WORDS,                              // DeferredBool
    DEFERRED_WORDS DEFERRED_FLOAT_WORDS DEFERRED_BOOL_WORDS,         // DeferredFloatBool
};

#undef FIELD_WORDS
#undef RAW_WORDS
#undef DEFERRED_WORDS
#undef DEFERRED_FLOAT_WORDS
#undef DEFERRED_BOOL_WORDS

class Collector {
public:
    explicit Collector(PayloadSources& sources) : sources_(sources) { sources_.runCount = 0; }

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
    void addTexts(const std::vector<Field>& fields)
    {
        for (const Field& field : fields) {
            if (field.type == XDIAG_FIELD_TEXT) {
                add(field.data.data(), field.data.size());
            }
        }
    }
    // The fixed part of a raw record, in one piece so that a text within it stays whole.
    void addFixed(const Raw& raw, bool printableOnly)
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
        add(fixed.data(), fixed.size(), printableOnly);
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
    for (const Field& field : raw.fields) {
        floating = floating || field.type == XDIAG_FIELD_FLOAT;
        boolean = boolean || field.type == XDIAG_FIELD_BOOL;
        if (field.type == XDIAG_FIELD_TEXT || field.type == XDIAG_FIELD_CHAR) {
            collect.add(field.data.data(), field.data.size());
        }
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
        collect.addTexts(message.arguments);
        return PayloadWords::Message;
    }
    PayloadWords operator()(const Operation& operation) const
    {
        collect.addTexts(operation.fields);
        return PayloadWords::Operation;
    }
    PayloadWords operator()(const Variable& variable) const
    {
        collect.add(variable.name);
        if (variable.value.type == XDIAG_FIELD_TEXT) {
            collect.add(variable.value.data.data(), variable.value.data.size());
        }
        return variable.floating ? PayloadWords::FloatVariable : PayloadWords::Variable;
    }
    PayloadWords operator()(const NetworkData& data) const
    {
        if (data.data.type == XDIAG_FIELD_TEXT) {
            collect.add(data.data.data.data(), data.data.data.size());
        }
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
            collect.addFixed(raw, false);
            return PayloadWords::Span;
        }
        // With fields behind it the fixed part prints in hex.
        if (raw.fields.empty()) {
            collect.addFixed(raw, true);
        }
        collect.addTexts(raw.fields);
        return PayloadWords::Raw;
    }
};

} // namespace

bool mayPrint(const TextRun& run, char c)
{
    const uint8_t* begin = run.bytes;
    const uint8_t* end = run.bytes + run.length;
    const auto holds = [&](uint8_t byte) { return std::memchr(begin, byte, run.length) != nullptr; };
    if (holds(uint8_t(c))) {
        return true;
    }
    // `\xhh` for the other control bytes.
    const auto hexEscaped = [&] {
        return !run.printableOnly && std::any_of(begin, end, [](uint8_t byte) {
            return (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte == 0x7f;
        });
    };
    switch (c) {
    case '\\':
        return std::any_of(begin, end, [&](uint8_t byte) {
            return byte == '"' || byte == '\\' || byte == '\t' ||
                   (!run.printableOnly && (byte < 0x20 || byte == 0x7f));
        });
    case 'n': return !run.printableOnly && holds('\n');
    case 'r': return !run.printableOnly && holds('\r');
    case 't': return holds('\t');
    case 'x': return hexEscaped();
    default: return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)) && hexEscaped();
    }
}

const char* payloadWordsOf(PayloadWords words)
{
    return words == PayloadWords::Unbounded ? "" : kWords[size_t(words)];
}

void payloadSources(const Record& record, PayloadSources& sources)
{
    Collector collect(sources);
    collect.finish(std::visit(SourcesOf{collect, record}, record.payload));
}

} // namespace xdiag_dump
