// --grep: a record matches when its payload as the text output prints it (`"frame 7 done" id=675`) contains the
// text, or, with --regex, holds a match of the regular expression (ECMAScript syntax); -i ignores case in both.
// A literal text is settled without printing the record wherever the record's kind allows: when the words the
// output adds cannot print it (a character or two neighbours they never print) and it holds no quote, it can only
// lie within one of the record's quoted texts; otherwise every character must at least be printable by the record.
// An id as printed (`id=675`) is looked for in the record's quoted texts and among its id fields' values.
#pragma once

#include <array>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "log_model.h"
#include "payload_alphabet.h"

namespace xdiag_dump {

class GrepMatcher {
public:
    // Throws std::regex_error for an expression that does not compile.
    GrepMatcher(const std::string& pattern, bool ignoreCase, bool regex);
    bool matches(const xdiag_reader::Log& log, const xdiag_reader::Record& record) const;

private:
    enum class Verdict { No, Yes, Print };
    // The literal text against the record without printing it, or Print when that cannot tell.
    Verdict prejudge(const xdiag_reader::Record& record) const;
    // Within one of the record's quoted texts.
    bool inQuotedText() const;
    bool inTexts(char c) const;
    // Whether one of the record's id fields prints a number that begins with idDigits_.
    bool inIds() const;
    bool holds(std::string_view text) const;

    std::string text_; // the pattern, folded to lower case with -i
    bool ignoreCase_;
    std::unique_ptr<std::regex> regex_;
    bool quote_ = false;     // the text holds a quote, so it may reach across the end of a quoted text
    bool anyRecord_ = false; // a byte of 0x80 or above, which texts print converted: every record is printed
    bool never_ = false;     // a control character, which the output always escapes
    bool backslash_ = false; // the text may take in a whole escape of a quoted text
    // The text is `id=` and digits: no word but an id field's prints `id=`, and its number ends at a space or the
    // end, so outside the quoted texts only an id whose decimal digits begin with these can print it.
    bool idNumber_ = false;
    std::string idDigits_;
    // For each kind of payload and the words of its fields, the text's characters that those words cannot print.
    static constexpr size_t kFieldWordSets = size_t(1) << kFieldWordsCount;
    std::array<std::string, kPayloadWordsCount * kFieldWordSets> notInWords_;
    // Whether the text could lie wholly within those words; where it cannot and holds no quote, it lies within one
    // of the record's quoted texts.
    std::array<bool, kPayloadWordsCount * kFieldWordSets> inWords_{};
    mutable PayloadSources sources_;
    mutable std::string shown_;
    mutable std::string escaped_;
    mutable std::string folded_; // a text folded to lower case, with -i
};

} // namespace xdiag_dump
