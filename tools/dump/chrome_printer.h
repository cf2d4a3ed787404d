// The Chrome Trace Event Format output (--chrome): a JSON file that trace viewers open and plot. Messages and
// operations become instant events on their thread, timelines and numeric variables counter tracks.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "log_model.h"

namespace xdiag_dump {

nlohmann::ordered_json chromeTrace(const xdiag_reader::Log& log);
void printChrome(const xdiag_reader::Log& log, std::ostream& out);

} // namespace xdiag_dump
