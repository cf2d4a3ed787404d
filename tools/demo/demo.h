// The demo run: brings the library up as a runtime would, lets worker threads emit for a while with a service
// thread appending to a TRC1 log, then writes the log's end and the channel settings. main() only parses options.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

struct Options {
    std::string outputDirectory = ".";
    double seconds = 3.0;
    std::string initFile; // applied instead of the demo's own when not empty
    std::string recorderFile; // the record buffer lives in this recorder file when not empty
    double crashAfter = 0;    // > 0: the process kills itself with SIGKILL after that many seconds of the run
};

struct Summary {
    uint64_t records = 0;       // records the library wrote, the init file's message included
    uint64_t cycles = 0;        // camera frames, inspection jobs and network requests together
    uint64_t appends = 0;       // appendLog calls of the service thread
    uint64_t logBytes = 0;
    std::string logPath;
    std::string initPath;       // the init file applied
    std::string savedInitPath;  // the settings saved at the end
};

// The log and init files go into options.outputDirectory, which is created when missing. Returns true on
// success; otherwise `error` says what failed (with the library's status where there is one).
bool run(const Options& options, Summary& summary, std::string& error);

} // namespace demo
