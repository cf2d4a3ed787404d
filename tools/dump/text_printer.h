// The default output of xdiag-dump: a short header on the log, then one line per record.
#pragma once

#include <ostream>

#include "log_model.h"

namespace xdiag_dump {

void printHeader(const xdiag_reader::Log& log, std::ostream& out);
// One line: time in seconds from the first record, thread, channel, kind, decoded payload.
std::string recordLine(const xdiag_reader::Log& log, const xdiag_reader::Record& record);
void printText(const xdiag_reader::Log& log, std::ostream& out);

} // namespace xdiag_dump
