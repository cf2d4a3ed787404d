// --grep: a record matches when its payload as the text output prints it (`"frame 7 done" id=675`) contains the
// text, or, with --regex, holds a match of the regular expression (ECMAScript syntax); -i ignores case in both.
// A literal text is first looked for among the characters the record can print at all, so most records are passed
// over without being printed.
#pragma once

#include <array>
#include <memory>
#include <regex>
#include <string>

#include "log_model.h"
#include "payload_alphabet.h"

namespace xdiag_dump {

class GrepMatcher {
public:
    // Throws std::regex_error for an expression that does not compile.
    GrepMatcher(const std::string& pattern, bool ignoreCase, bool regex);
    bool matches(const xdiag_reader::Log& log, const xdiag_reader::Record& record) const;

private:
    // False when the record cannot print the literal text.
    bool mayPrint(const xdiag_reader::Record& record) const;
    bool inTexts(char c) const;

    std::string text_; // the pattern, folded to lower case with -i
    bool ignoreCase_;
    std::unique_ptr<std::regex> regex_;
    bool anyRecord_ = false; // a text with bytes the printed escapes and conversions may make: no record is passed over
    // For each kind of payload, the text's characters that its added words cannot print.
    std::array<std::string, kPayloadWordsCount> notInWords_;
    mutable PayloadSources sources_;
    mutable std::string shown_;
};

} // namespace xdiag_dump
