// Texts in logs are 8-bit characters in no declared encoding, while JSON needs UTF-8. Valid UTF-8 passes
// unchanged and every other byte is taken as Latin-1, so no byte of a name or message is lost or replaced.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace xdiag_reader {

// The text as UTF-8. When `sources` is given it receives, for every output byte, the index of the input byte it
// came from.
std::string toUtf8(const std::string& text, std::vector<size_t>* sources = nullptr);

} // namespace xdiag_reader
