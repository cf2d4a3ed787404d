// Shell-style patterns for names: '*' any run of characters ('/' included), '?' one character, '[...]' one of a set
// (ranges a-z, '!' or '^' first to negate, ']' first to include it), '\' to take the next character as it is.
// A pattern matches a whole name.
#pragma once

#include <string_view>

namespace xdiag_reader {

bool globMatches(std::string_view name, std::string_view pattern);

} // namespace xdiag_reader
