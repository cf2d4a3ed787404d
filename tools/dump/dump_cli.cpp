// xdiag-dump's command line. Every problem the reader finds is reported on stderr with the file and byte offset
// after the output, so a damaged log still shows everything before the damage and still fails the exit code.
#include "dump_cli.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "chrome_printer.h"
#include "json_printer.h"
#include "log_reader.h"
#include "recorder_file.h"
#include "text_printer.h"
#include "xdiag.h"

namespace xdiag_dump {

namespace {

bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "read error";
        return false;
    }
    return true;
}

std::string versionText()
{
    return "xdiag-dump " + std::to_string(XDIAG_VERSION_MAJOR) + "." + std::to_string(XDIAG_VERSION_MINOR) + "." +
           std::to_string(XDIAG_VERSION_PATCH);
}

} // namespace

int runDump(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CLI::App app("Shows the records of an xdiag trace log (TRC1 file), of raw drained buffer parts, or of the\n"
                 "recorder file a process left behind (--recover): a header and one line per record, or one of\n"
                 "--info, --json and --chrome. Problems in the input go to stderr with their byte offset.\n"
                 "Exit codes: 0 success, 1 the input had errors (all that could be read is shown), 2 usage error.",
                 "xdiag-dump");
    std::string path;
    std::string sysinfoPath;
    std::string chromePath;
    bool raw = false;
    bool recover = false;
    bool info = false;
    bool json = false;
    app.add_option("FILE", path, "The log file; with --raw the drained parts")->required()->option_text(" ");
    CLI::Option* rawOption =
        app.add_flag("--raw", raw, "The file holds the bytes of drained parts one after another, not a TRC1 log");
    app.add_option("--sysinfo", sysinfoPath,
                   "With --raw: the system-information document (JSON text, or the block as the library hands it "
                   "out) that names threads and channels and gives the clock rate")
        ->needs(rawOption)
        ->option_text("JSON");
    app.add_flag("--recover", recover,
                 "The file is a recorder file (xdiag_trace_openRecorder) left by a process that ended in any way: "
                 "show every record its buffer held, oldest first; a record cut off by the process's death is "
                 "left out and named on stderr")
        ->excludes(rawOption);
    CLI::Option* infoOption = app.add_flag("--info", info, "Print the system-information document, indented");
    CLI::Option* jsonOption = app.add_flag("--json", json, "Print one JSON object per record, one per line");
    CLI::Option* chromeOption =
        app.add_option("--chrome", chromePath, "Write the records to this file in Chrome Trace Event Format")
            ->option_text("OUT");
    infoOption->excludes(jsonOption)->excludes(chromeOption)->option_text(" ");
    jsonOption->excludes(chromeOption)->option_text(" ");
    app.set_version_flag("--version", versionText());
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return "xdiag-dump: " + std::string(error.what()) + "\nRun with --help for more information.\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error, out, err);
        return code == 0 ? kExitOk : kExitUsage;
    }

    std::vector<uint8_t> bytes;
    std::string problem;
    if (!readFile(path, bytes, problem)) {
        err << "xdiag-dump: cannot read " << path << ": " << problem << "\n";
        return kExitFileErrors;
    }
    std::vector<uint8_t> sysinfo;
    if (!sysinfoPath.empty() && !readFile(sysinfoPath, sysinfo, problem)) {
        err << "xdiag-dump: cannot read " << sysinfoPath << ": " << problem << "\n";
        return kExitFileErrors;
    }
    const xdiag_reader::Log log =
        recover ? xdiag_reader::readRecorderFile(bytes.data(), bytes.size())
        : raw   ? xdiag_reader::readRawParts(bytes.data(), bytes.size(),
                                             sysinfoPath.empty() ? nullptr : sysinfo.data(), sysinfo.size())
                : xdiag_reader::readLogFile(bytes.data(), bytes.size());

    int status = kExitOk;
    if (info) {
        if (!printInfo(log, out)) {
            err << "xdiag-dump: " << path << ": the log holds no system-information document\n";
            status = kExitFileErrors;
        }
    } else if (json) {
        printJsonLines(log, out);
    } else if (!chromePath.empty()) {
        std::ofstream file(chromePath, std::ios::binary | std::ios::trunc);
        if (file) {
            printChrome(log, file);
            file.close();
        }
        if (!file) {
            err << "xdiag-dump: cannot write " << chromePath << "\n";
            status = kExitFileErrors;
        }
    } else {
        printText(log, out);
    }
    out.flush();

    for (const xdiag_reader::Diagnostic& diagnostic : log.diagnostics) {
        const bool fromInfo = diagnostic.source == xdiag_reader::Diagnostic::Source::SystemInfo;
        err << "xdiag-dump: " << (fromInfo ? sysinfoPath : path) << ": offset " << diagnostic.offset << ": "
            << diagnostic.message << "\n";
    }
    return log.clean() ? status : kExitFileErrors;
}

} // namespace xdiag_dump
