// The words the text output adds for each kind of payload and each kind of field, written beside the rules of
// text_printer.cpp and format.cpp that print them; the grep tests hold the matcher to the printed text on every
// kind, so a new word in the output that is missing here fails there.
#include "payload_alphabet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"
#include "log_query.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;

namespace {

// What the output prints for a kind, or for a field, between the quoted texts: words, and numbers in decimal or
// hex. Quotes only stand for the texts here; a text without quotes cannot reach across one.
struct Glue {
    std::vector<std::string> words;
    bool decimal = false;
    bool hex = false;
    bool quotes = false;
};

// What {fmt} prints for integers, characters and pointers in every presentation but `c`, floating values and
// booleans. A deferred message is one quoted text, so only its characters matter: each is a word of its own.
const char kDeferredCharacters[] = "+- xXbBABCDEF";
const char kDeferredFloatCharacters[] = ".eEpPxXinfaINFA";
const char kDeferredBoolCharacters[] = "truefals";

Glue deferredGlue(bool floating, bool boolean)
{
    Glue glue{{"0x", " 0x", " +", "+"}, true, true, true};
    std::string characters = kDeferredCharacters;
    characters += floating ? kDeferredFloatCharacters : "";
    characters += boolean ? kDeferredBoolCharacters : "";
    for (char c : characters) {
        glue.words.push_back(std::string(1, c));
    }
    return glue;
}

const std::vector<Glue>& kindGlue()
{
    static const std::vector<Glue> glue = {
        {{"seq=", " lost="}, true, false, false},                                               // TimeSync
        {{}, false, false, true},                                                                // Message
        {{"op=0x", " object=0x", ":0x"}, false, true, false},                                   // Operation
        {{"=", "-", " "}, true, false, true},                                                    // Variable
        {{"=", "-", ".", "e+", "e-", "inf", "nan", "?"}, true, false, true},                     // FloatVariable
        {{"flag ", "total=", ">=4294967295", " captured=", " first=0x", " second=0x", " "}, true, true, false},
        {{" batch=", " start=", " samples=", " ", ":", "-", "."}, true, false, true},            // Timeline
        {{}, false, false, true},                                                                // Span
        {{"0x", " 0x", " +", "+"}, false, true, true},                                           // Raw
        deferredGlue(false, false),
        deferredGlue(true, false),
        deferredGlue(false, true),
        deferredGlue(true, true),
    };
    return glue;
}

// By bit of PayloadSources::fieldWords. A field follows a space, but the first field of a raw record without fixed
// part.
const std::vector<Glue>& fieldGlue()
{
    static const std::vector<Glue> glue = {
        {{" "}, false, false, true},                                  // a text field
        {{"(cut)"}, false, false, false},                             // a text cut at the writer's limit
        {{" id=", "id="}, true, false, false},                        // an id field
        {{" pair=0x", "pair=0x", ",0x"}, false, true, false},         // a pair field
        {{" 0x", "0x", "[", "]"}, false, true, false},                // a field of the caller's type, in hex
        {{" identity="}, true, false, false},                         // a span's identity
    };
    return glue;
}

bool decimalDigit(char c) { return c >= '0' && c <= '9'; }
bool lowerHexDigit(char c) { return decimalDigit(c) || (c >= 'a' && c <= 'f'); }

// With -i the printed text is folded to lower case, so the words are too.
char folded(char c, bool ignoreCase) { return ignoreCase ? char(std::tolower(static_cast<unsigned char>(c))) : c; }

bool numberCharacter(const Glue& glue, char c) { return (glue.decimal && decimalDigit(c)) || (glue.hex && lowerHexDigit(c)); }

bool printsCharacter(const Glue& glue, char c, bool ignoreCase)
{
    if (numberCharacter(glue, c) || (glue.quotes && c == '"')) {
        return true;
    }
    return std::any_of(glue.words.begin(), glue.words.end(), [&](const std::string& word) {
        return std::any_of(word.begin(), word.end(), [&](char w) { return folded(w, ignoreCase) == c; });
    });
}

bool pairInWord(const Glue& glue, char a, char b, bool ignoreCase)
{
    return std::any_of(glue.words.begin(), glue.words.end(), [&](const std::string& word) {
        for (size_t i = 0; i + 1 < word.size(); ++i) {
            if (folded(word[i], ignoreCase) == a && folded(word[i + 1], ignoreCase) == b) {
                return true;
            }
        }
        return false;
    });
}

bool endsWith(const Glue& glue, char c, bool ignoreCase)
{
    return numberCharacter(glue, c) || std::any_of(glue.words.begin(), glue.words.end(), [&](const std::string& word) {
               return !word.empty() && folded(word.back(), ignoreCase) == c;
           });
}

bool startsWith(const Glue& glue, char c, bool ignoreCase)
{
    return numberCharacter(glue, c) || std::any_of(glue.words.begin(), glue.words.end(), [&](const std::string& word) {
               return !word.empty() && folded(word.front(), ignoreCase) == c;
           });
}

class Collector {
public:
    explicit Collector(PayloadSources& sources) : sources_(sources)
    {
        sources_.runCount = 0;
        sources_.idCount = 0;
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
            if (sources_.idCount == kMaxTextRuns) {
                overflow_ = true;
                return;
            }
            sources_.ids[sources_.idCount++] = wordAt(field.data, 0);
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
        if (!variable.number || !numberIsWholeValue(variable.value.type)) {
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

TextAgainstWords::TextAgainstWords(const std::string& text, bool ignoreCase)
{
    for (char c : text) {
        if (characters_.find(c) == std::string::npos) {
            characters_ += c;
        }
    }
    const auto kindBits = [&](auto test) {
        unsigned bits = 0;
        for (size_t kind = 0; kind < kPayloadWordsCount; ++kind) {
            bits |= test(kindGlue()[kind]) ? 1u << kind : 0;
        }
        return bits;
    };
    const auto fieldBits = [&](auto test) {
        unsigned bits = 0;
        for (size_t bit = 0; bit < kFieldWordsCount; ++bit) {
            bits |= test(fieldGlue()[bit]) ? 1u << bit : 0;
        }
        return bits;
    };
    for (char c : characters_) {
        const auto prints = [&](const Glue& glue) { return printsCharacter(glue, c, ignoreCase); };
        printed_.push_back({kindBits(prints), fieldBits(prints)});
    }
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const char a = text[i];
        const char b = text[i + 1];
        const auto inWord = [&](const Glue& glue) { return pairInWord(glue, a, b, ignoreCase); };
        const auto ends = [&](const Glue& glue) { return endsWith(glue, a, ignoreCase); };
        const auto starts = [&](const Glue& glue) { return startsWith(glue, b, ignoreCase); };
        pairs_.push_back({{kindBits(inWord), fieldBits(inWord)}, {kindBits(ends), fieldBits(ends)},
                          {kindBits(starts), fieldBits(starts)}});
    }
}

std::string TextAgainstWords::notPrinted(PayloadWords words, unsigned fieldWords) const
{
    std::string missing;
    for (size_t i = 0; i < characters_.size(); ++i) {
        if (!printed_[i].holds(words, fieldWords)) {
            missing += characters_[i];
        }
    }
    return missing;
}

// Two neighbours print side by side within one word, or where one word or number ends and the next begins.
bool TextAgainstWords::mayLieInWords(PayloadWords words, unsigned fieldWords) const
{
    if (!notPrinted(words, fieldWords).empty()) {
        return false;
    }
    return std::all_of(pairs_.begin(), pairs_.end(), [&](const Pair& pair) {
        return pair.inWord.holds(words, fieldWords) ||
               (pair.ends.holds(words, fieldWords) && pair.starts.holds(words, fieldWords));
    });
}

void payloadSources(const Record& record, PayloadSources& sources)
{
    Collector collect(sources);
    collect.finish(std::visit(SourcesOf{collect, record}, record.payload));
}

} // namespace xdiag_dump
