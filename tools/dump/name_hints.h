// A --channel or --thread pattern that matches no name the log gives is most often a typing slip: the names closest
// to it say what was meant.
#pragma once

#include <string>
#include <vector>

#include "log_model.h"

namespace xdiag_dump {

// Notes for the patterns of `channels` and `threads` that match no name of the log's document (ids, "#40" or
// "102", are taken as they are), each naming up to three of the closest names.
std::vector<std::string> unmatchedPatternNotes(const xdiag_reader::Log& log, const std::vector<std::string>& channels,
                                               const std::vector<std::string>& threads);

} // namespace xdiag_dump
