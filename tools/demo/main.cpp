// xdiag-demo: runs the trace library as a vision runtime would for a few seconds and leaves a TRC1 log and the
// channel settings in the output directory. Options only; the run lives in demo.cpp.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "demo.h"

namespace {

// Turns the command line into a demo::Options, passes it to demo::run and reports the result.
// Parsing finishes before the run starts, so a usage error leaves no output files behind. On
// success the filled Summary is printed to stdout; on failure only the error text appears, on
// stderr.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

} // namespace

int main(int argc, char** argv)
{
    // Declared before the app, which binds its options to these members; an option not given
    // leaves the member's default in place.
    demo::Options options;
    CLI::App app{"Runs worker threads that emit trace records (messages, operations, variables, network data,\n"
                 "timelines) while a service thread appends the drained buffer to a TRC1 log; then writes the\n"
                 "end of the log and the channel settings. Read the log with xdiag-dump.\n\n"
                 "Exit codes: 0 success, 1 the run failed, 2 usage error.",
                 "xdiag-demo"};
    app.add_option("-o,--out", options.outputDirectory,
                   "Directory for demo.trc, demo.init and demo-saved.init (created when missing)")
        ->capture_default_str();
    app.add_option("-s,--seconds", options.seconds, "How long the workers emit")
        ->check(CLI::Range(0.01, 3600.0))
        ->capture_default_str();
    // The check makes a missing file a usage error (2) instead of a failed run (1).
    app.add_option("-i,--init", options.initFile, "Apply this trace init file instead of writing demo.init")
        ->check(CLI::ExistingFile);
    CLI::Option* recorder = app.add_option("--recorder", options.recorderFile,
                                           "Keep the record buffer in this recorder file (created or replaced); "
                                           "read it with xdiag-dump --recover, also after a crash");
    // Without --recorder this is a parse error. The range excludes 0, the default that means no
    // crash.
    app.add_option("--crash-after", options.crashAfter,
                   "With --recorder: kill the process with SIGKILL after this many seconds of the run")
        ->check(CLI::Range(0.01, 3600.0))
        ->needs(recorder);
    // CallForHelp derives from ParseError, so it has to be caught first, or --help would end as a
    // usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "xdiag-demo: %s\nRun 'xdiag-demo --help' for the options.\n", e.what());
        return kExitUsage;
    }

    demo::Summary summary;
    std::string error;
    if (!demo::run(options, summary, error)) {
        std::fprintf(stderr, "xdiag-demo: %s\n", error.c_str());
        return kExitFailed;
    }
    // Shows the seconds asked for, not a measured time. The casts match %llu on platforms where
    // uint64_t is another type.
    std::printf("xdiag-demo: %.1f s, 3 workers, %llu cycles, %llu records written\n", options.seconds,
                (unsigned long long)summary.cycles, (unsigned long long)summary.records);
    std::printf("  log        %s (%llu bytes, %llu appends)\n", summary.logPath.c_str(),
                (unsigned long long)summary.logBytes, (unsigned long long)summary.appends);
    std::printf("  init file  %s applied; settings saved to %s\n", summary.initPath.c_str(),
                summary.savedInitPath.c_str());
    std::printf("  read it    xdiag-dump %s\n", summary.logPath.c_str());
    return kExitOk;
}
