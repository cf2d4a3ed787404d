// --grep: a record matches when its payload as the text output prints it (`"frame 7 done" id=675`) contains the
// text, or, with --regex, holds a match of the regular expression (ECMAScript syntax); -i ignores case in both.
#pragma once

#include <memory>
#include <regex>
#include <string>

#include "log_model.h"

namespace xdiag_dump {

class GrepMatcher {
public:
    // Throws std::regex_error for an expression that does not compile.
    GrepMatcher(const std::string& pattern, bool ignoreCase, bool regex);
    bool matches(const xdiag_reader::Log& log, const xdiag_reader::Record& record) const;

private:
    std::string text_; // the pattern, folded to lower case with -i
    bool ignoreCase_;
    std::unique_ptr<std::regex> regex_;
};

} // namespace xdiag_dump
