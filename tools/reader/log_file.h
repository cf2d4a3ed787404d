// The TRC1 container: magic, thirteen header words with the scrambler seed, then the scrambled system-information
// block and the drained parts. The reader descrambles a copy of everything behind the header in one pass, since
// the keystream runs on across the block and every part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "log_model.h"

namespace xdiag_reader {

struct Container {
    std::array<uint32_t, 13> headerWords{};
    uint32_t seed = 0;
    std::vector<uint8_t> plain; // the descrambled bytes from XDIAG_LOG_DATA_OFFSET to the end of the file
};

// Checks the magic and the header and descrambles the rest. False, with a diagnostic, when the input is not a
// TRC1 file or ends inside its header; nothing behind the header can be trusted then.
bool readContainer(const uint8_t* data, size_t size, Container& container, std::vector<Diagnostic>& diagnostics);

} // namespace xdiag_reader
