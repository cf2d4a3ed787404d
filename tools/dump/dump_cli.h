// xdiag-dump's command line: options, opening the input, choosing the output mode, and the exit code. Kept apart
// from main so tests run the program's whole behaviour in process.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

namespace xdiag_dump {

constexpr int kExitOk = 0;
constexpr int kExitFileErrors = 1; // the input had errors (everything readable was printed), or I/O failed
constexpr int kExitUsage = 2;

// What the program takes from its surroundings; tests replace it.
struct DumpEnvironment {
    // --follow at the current end of the log: wait for more, true to look again, false to stop (exit 0).
    // Null: wait a moment, and stop on SIGINT or SIGTERM.
    std::function<bool()> waitForMore;
    // Progress reports on `err`; null: when stderr is a terminal.
    const bool* progress = nullptr;
    // --follow --stats: the totals so far at most this often, at the end of what has been written.
    std::chrono::milliseconds statsInterval{std::chrono::seconds(2)};
};

int runDump(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const DumpEnvironment& environment = {});

} // namespace xdiag_dump
