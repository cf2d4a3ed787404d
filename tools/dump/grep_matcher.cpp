#include "grep_matcher.h"

#include <algorithm>
#include <cctype>

#include "text_printer.h"

namespace xdiag_dump {

namespace {

char lowerChar(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), lowerChar);
    return text;
}

} // namespace

GrepMatcher::GrepMatcher(const std::string& pattern, bool ignoreCase, bool regex)
    : text_(ignoreCase ? lower(pattern) : pattern), ignoreCase_(ignoreCase)
{
    if (regex) {
        auto flags = std::regex::ECMAScript;
        if (ignoreCase) {
            flags |= std::regex::icase;
        }
        regex_ = std::make_unique<std::regex>(pattern, flags);
        return;
    }
    anyRecord_ = std::any_of(text_.begin(), text_.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    for (size_t kind = 0; kind < kPayloadWordsCount; ++kind) {
        const std::string words = ignoreCase ? lower(payloadWordsOf(PayloadWords(kind))) : payloadWordsOf(PayloadWords(kind));
        for (char c : text_) {
            if (words.find(c) == std::string::npos && notInWords_[kind].find(c) == std::string::npos) {
                notInWords_[kind] += c;
            }
        }
    }
}

bool GrepMatcher::inTexts(char c) const
{
    const char upper = char(std::toupper(static_cast<unsigned char>(c)));
    return std::any_of(sources_.runs, sources_.runs + sources_.runCount, [&](const TextRun& run) {
        return xdiag_dump::mayPrint(run, c) || (ignoreCase_ && upper != c && xdiag_dump::mayPrint(run, upper));
    });
}

bool GrepMatcher::mayPrint(const xdiag_reader::Record& record) const
{
    if (anyRecord_) {
        return true;
    }
    payloadSources(record, sources_);
    if (sources_.words == PayloadWords::Unbounded) {
        return true;
    }
    const std::string& needed = notInWords_[size_t(sources_.words)];
    if (!std::all_of(needed.begin(), needed.end(), [&](char c) { return inTexts(c); })) {
        return false;
    }
    if (needed.empty() || !sources_.quotedWithinRuns || text_.find('"') != std::string::npos) {
        return true;
    }
    // A character the added words cannot print, and no quote: the text lies within one quoted text, which prints
    // as its bytes unless it has bytes to escape.
    return std::any_of(sources_.runs, sources_.runs + sources_.runCount, [&](const TextRun& run) {
        const auto* begin = reinterpret_cast<const char*>(run.bytes);
        const auto* end = begin + run.length;
        if (std::any_of(run.bytes, run.bytes + run.length, escapedWithAscii)) {
            return true;
        }
        const auto found = ignoreCase_ ? std::search(begin, end, text_.begin(), text_.end(),
                                                     [](char a, char b) { return lowerChar(a) == b; })
                                       : std::search(begin, end, text_.begin(), text_.end());
        return found != end;
    });
}

bool GrepMatcher::matches(const xdiag_reader::Log& log, const xdiag_reader::Record& record) const
{
    if (!regex_ && !mayPrint(record)) {
        return false;
    }
    shown_ = payloadText(log, record);
    if (regex_) {
        return std::regex_search(shown_, *regex_);
    }
    if (ignoreCase_) {
        std::transform(shown_.begin(), shown_.end(), shown_.begin(), lowerChar);
    }
    return shown_.find(text_) != std::string::npos;
}

} // namespace xdiag_dump
