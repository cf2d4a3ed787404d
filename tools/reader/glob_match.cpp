// Iterative matching with one back-track point, the last '*': linear in practice and never exponential, whatever
// the pattern, since a later '*' makes the earlier one's choices irrelevant.
#include "glob_match.h"

namespace xdiag_reader {

namespace {

// The set at pattern[at] (just behind '['): whether it holds `c`, and where it ends. False when it has no
// closing ']'; the '[' is then an ordinary character.
bool inSet(std::string_view pattern, size_t at, char c, bool& holds, size_t& end)
{
    const bool negated = at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^');
    size_t i = negated ? at + 1 : at;
    bool found = false;
    bool first = true;
    while (i < pattern.size() && (pattern[i] != ']' || first)) {
        first = false;
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size()) {
            low = pattern[++i];
        }
        char high = low;
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            i += 2;
        }
        found = found || (static_cast<unsigned char>(c) >= static_cast<unsigned char>(low) &&
                          static_cast<unsigned char>(c) <= static_cast<unsigned char>(high));
        ++i;
    }
    if (i >= pattern.size()) {
        return false;
    }
    holds = found != negated;
    end = i + 1;
    return true;
}

} // namespace

bool globMatches(std::string_view name, std::string_view pattern)
{
    size_t n = 0;
    size_t p = 0;
    size_t starAt = std::string_view::npos; // pattern position behind the last '*'
    size_t starName = 0;                    // name position that '*' has taken up to
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                starAt = ++p;
                starName = n;
                continue;
            }
            if (c == '?') {
                ++p;
                ++n;
                continue;
            }
            bool holds = false;
            size_t end = 0;
            if (c == '[' && inSet(pattern, p + 1, name[n], holds, end)) {
                if (holds) {
                    p = end;
                    ++n;
                    continue;
                }
            } else {
                const bool escaped = c == '\\' && p + 1 < pattern.size();
                if (pattern[escaped ? p + 1 : p] == name[n]) {
                    p += escaped ? 2 : 1;
                    ++n;
                    continue;
                }
            }
        }
        if (starAt == std::string_view::npos) {
            return false;
        }
        p = starAt;
        n = ++starName;
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace xdiag_reader
