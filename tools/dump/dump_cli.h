// xdiag-dump's command line: options, reading the input, choosing the printer, and the exit code. Kept apart
// from main so tests run the program's whole behaviour in process.
#pragma once

#include <ostream>

namespace xdiag_dump {

constexpr int kExitOk = 0;
constexpr int kExitFileErrors = 1; // the input had errors (everything readable was printed), or I/O failed
constexpr int kExitUsage = 2;

int runDump(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace xdiag_dump
