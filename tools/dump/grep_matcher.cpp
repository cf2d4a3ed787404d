#include "grep_matcher.h"

#include <algorithm>
#include <cctype>

#include "text_printer.h"

namespace xdiag_dump {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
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
    }
}

bool GrepMatcher::matches(const xdiag_reader::Log& log, const xdiag_reader::Record& record) const
{
    const std::string shown = payloadText(log, record);
    if (regex_) {
        return std::regex_search(shown, *regex_);
    }
    return (ignoreCase_ ? lower(shown) : shown).find(text_) != std::string::npos;
}

} // namespace xdiag_dump
