/*
 * Decides whether a record's payload, as the text output prints it, contains the pattern, and
 * avoids printing where it can. The constructor folds the pattern and works out, for each kind of
 * payload and set of field words, which of its characters the added words cannot print. matches()
 * asks prejudge() first and prints the payload only for the verdict Print; a regular expression
 * always goes by the printed payload. prejudge() refills sources_ for the record, and
 * inQuotedText(), inIds() and inTexts() read it from there. Since const calls write these shared
 * buffers, one matcher serves one thread at a time.
 */
#include "grep_matcher.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "format.h"
#include "text_printer.h"

namespace xdiag_dump {

namespace {

// ASCII only, as the "C" locale folds: the output's other bytes are UTF-8 sequences, which stay as they are.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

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
        // Compiled from the pattern as given, not from text_: folding would turn `\D` into `\d`,
        // the opposite class.
        regex_ = std::make_unique<std::regex>(pattern, flags);
        return;
    }
    quote_ = text_.find('"') != std::string::npos;
    anyRecord_ = std::any_of(text_.begin(), text_.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    never_ = std::any_of(text_.begin(), text_.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    backslash_ = text_.find('\\') != std::string::npos;
    constexpr std::string_view kIdWord = "id=";
    // `id=` alone does not count, as at least one digit must follow. With -i the text is folded by
    // now, so `ID=7` qualifies too.
    idNumber_ = text_.size() > kIdWord.size() && text_.compare(0, kIdWord.size(), kIdWord) == 0 &&
                std::all_of(text_.begin() + kIdWord.size(), text_.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (idNumber_) {
        idDigits_ = text_.substr(kIdWord.size());
    }
    const TextAgainstWords against(text_, ignoreCase);
    // The index is kind * kFieldWordSets + field words, and prejudge() must compute it the same
    // way.
    for (size_t set = 0; set < notInWords_.size(); ++set) {
        const auto words = PayloadWords(set / kFieldWordSets);
        const auto fieldWords = unsigned(set % kFieldWordSets);
        notInWords_[set] = against.notPrinted(words, fieldWords);
        inWords_[set] = against.mayLieInWords(words, fieldWords);
    }
}

bool GrepMatcher::inTexts(char c) const
{
    // With -i the pattern is in lower case but the runs hold the record's own bytes, so the
    // upper-case form counts as well.
    const char upper = char(std::toupper(static_cast<unsigned char>(c)));
    return std::any_of(sources_.runs, sources_.runs + sources_.runCount, [&](const TextRun& run) {
        return xdiag_dump::mayPrint(run, c) || (ignoreCase_ && upper != c && xdiag_dump::mayPrint(run, upper));
    });
}

GrepMatcher::Verdict GrepMatcher::prejudge(const xdiag_reader::Record& record) const
{
    if (never_) {
        return Verdict::No;
    }
    if (anyRecord_) {
        return Verdict::Print;
    }
    // Has to come before the helpers below, which would otherwise judge the previous record's
    // texts and ids.
    payloadSources(record, sources_);
    if (sources_.words == PayloadWords::Unbounded) {
        return Verdict::Print;
    }
    if (idNumber_ && sources_.quotedWithinRuns) {
        return inQuotedText() || inIds() ? Verdict::Yes : Verdict::No;
    }
    const size_t set = size_t(sources_.words) * kFieldWordSets + sources_.fieldWords;
    if (sources_.quotedWithinRuns && !quote_ && !inWords_[set]) {
        return inQuotedText() ? Verdict::Yes : Verdict::No;
    }
    const std::string& needed = notInWords_[set];
    if (needed.empty()) {
        return Verdict::Print;
    }
    // Having every character is necessary but not enough, so success means Print, not Yes. For
    // `"ab"` against a message without fields, a and b are needed; a text that can print no b
    // settles it as No.
    return std::all_of(needed.begin(), needed.end(), [&](char c) { return inTexts(c); }) ? Verdict::Print
                                                                                           : Verdict::No;
}

// The runs are then exactly the quoted texts. A match in a text's escaped form that is not in its bytes overlaps
// an escape, whose backslash the text would hold, or begins within one; a text without backslash found in the bytes
// prints there as it is, since its own bytes need no escape.
bool GrepMatcher::inQuotedText() const
{
    return std::any_of(sources_.runs, sources_.runs + sources_.runCount, [&](const TextRun& run) {
        const std::string_view bytes(reinterpret_cast<const char*>(run.bytes), run.length);
        const bool found = holds(bytes);
        if (!backslash_) {
            // text_ is not empty here: an empty pattern lies in the words of every kind, so
            // prejudge() answers Print for it.
            if (!found && !mayBeginInEscape(run, text_[0])) {
                return false;
            }
            // Such a run is shown as text only when it is printable throughout, so a match in its
            // bytes alone proves nothing.
            if (run.printableOnly && runPrint(run) == RunPrint::Not) {
                return false;
            }
            if (found) {
                return true;
            }
        } else {
            switch (runPrint(run)) {
            case RunPrint::Not:
                return false;
            case RunPrint::AsBytes:
                return found;
            case RunPrint::Escaped:
                break;
            }
        }
        escaped_.clear();
        // Only a match that touches an escape is left to find: `nb` is not in the bytes a, line
        // feed, b, but is in the printed `a\nb`. The last byte of a printableOnly run is not part
        // of its text.
        appendPrintable(escaped_, bytes.data(), run.length - (run.printableOnly ? 1 : 0));
        return holds(escaped_);
    });
}

bool GrepMatcher::inIds() const
{
    return std::any_of(sources_.ids, sources_.ids + sources_.idCount, [&](uint32_t id) {
        shown_.clear();
        appendDecimal(shown_, uint64_t(id));
        // A prefix is enough, as the pattern may stop within the number: `id=675` finds 675 and
        // 6750, but neither 67 nor 1675.
        return std::string_view(shown_).substr(0, idDigits_.size()) == idDigits_;
    });
}

bool GrepMatcher::holds(std::string_view text) const
{
    if (!ignoreCase_) {
        return text.find(text_) != std::string_view::npos;
    }
    folded_.assign(text.begin(), text.end());
    std::transform(folded_.begin(), folded_.end(), folded_.begin(), lowerChar);
    return folded_.find(text_) != std::string::npos;
}

bool GrepMatcher::matches(const xdiag_reader::Log& log, const xdiag_reader::Record& record) const
{
    if (!regex_) {
        const Verdict verdict = prejudge(record);
        if (verdict != Verdict::Print) {
            return verdict == Verdict::Yes;
        }
    }
    shown_.clear();
    appendPayload(shown_, log, record);
    if (regex_) {
        return std::regex_search(shown_, *regex_);
    }
    // text_ is already folded, so the printed payload must be too; a regular expression has icase
    // instead.
    if (ignoreCase_) {
        std::transform(shown_.begin(), shown_.end(), shown_.begin(), lowerChar);
    }
    return shown_.find(text_) != std::string::npos;
}

} // namespace xdiag_dump
