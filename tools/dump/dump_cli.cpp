// xdiag-dump's command line. The log is streamed through one output mode: nothing holds the whole log, and the
// first records are out while the rest is still being read. Every problem the reader finds is reported on stderr
// with the file and byte offset after the output, so a damaged log still shows everything before the damage and
// still fails the exit code.
#include "dump_cli.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "chrome_printer.h"
#include "grep_matcher.h"
#include "json_printer.h"
#include "log_merge.h"
#include "log_and_recorder.h"
#include "log_pump.h"
#include "log_stream.h"
#include "name_hints.h"
#include "perfetto_printer.h"
#include "recorder_file.h"
#include "recorder_input.h"
#include "span_report.h"
#include "stats_printer.h"
#include "text_printer.h"
#include "time_of_day.h"
#include "trimmed_log.h"
#include "xdiag.h"

namespace xdiag_dump {

namespace {

using namespace xdiag_reader;

// The limit is 1 MiB, 1048576 bytes, and a file of exactly that size still passes. readSmallFile
// shifts it right by 20 for its message, so a limit that is not a whole number of MiB would be
// shown rounded down.
constexpr size_t kMaxSysinfoFile = 1u << 20;

// The status of the output once written out. A reader that went away (a closed pipe: `| head`) ends the program
// quietly, as it ends `cat`, though with status 1 as the output is not whole; any other failure is named.
int outputStatus(std::ostream& out, std::ostream& err, int status, int writeError = 0)
{
    // Buffered text may fail only when it is pushed out, so the flush comes before the test. On
    // success the caller's status is passed through; on failure it is replaced by kExitFileErrors,
    // whatever it was.
    out.flush();
    if (out) {
        return status;
    }
    // errno is the fallback when the caller kept no error of its own. A sink that writes its own
    // buffer saves the errno of its first failed write, because calls made since then may have
    // overwritten errno. When both are 0 the message says just "write failed".
    const int error = writeError != 0 ? writeError : errno;
    if (error != EPIPE) {
        err << "xdiag-dump: cannot write the output: " << (error != 0 ? std::strerror(error) : "write failed") << "\n";
    }
    return kExitFileErrors;
}

// A signal handler may portably write little else than a volatile sig_atomic_t, so the handler
// just sets this flag and the waiting loop polls it.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) { stopRequested = 1; }

// Catches SIGINT and SIGTERM while --follow waits, and puts the previous handlers back.
class StopSignals {
public:
    // Clears a request left by an earlier wait, then installs the handlers and keeps what was
    // there before. The flag is global, so two of these objects must not overlap unless they are
    // strictly nested; openLog's is destroyed before runDump makes its own.
    StopSignals()
    {
        stopRequested = 0;
        int_ = std::signal(SIGINT, requestStop);
        term_ = std::signal(SIGTERM, requestStop);
    }
    ~StopSignals()
    {
        std::signal(SIGINT, int_);
        std::signal(SIGTERM, term_);
    }

private:
    // The handlers found at construction, given back by the destructor so that Ctrl-C acts as
    // before once the wait is over.
    void (*int_)(int);
    void (*term_)(int);
};

// Waits up to 100 ms in ten slices of 10 ms, so that a stop request is noticed after about one
// slice. Returns false when a stop was requested, which tells the caller to give up waiting.
bool waitOrStop()
{
    for (int slice = 0; slice < 10 && stopRequested == 0; ++slice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stopRequested == 0;
}

// stderr is a terminal when its descriptor names a terminal device.
bool stderrIsTerminal()
{
    // Reads where descriptor 2 points through /proc. The error_code overload gives an empty path
    // instead of throwing, so a system without /proc counts as no terminal and merely shows no
    // progress. A target such as /dev/pts/3 matches; a redirect to a file or a pipe does not.
    // rfind with position 0 is a test for the prefix.
    std::error_code code;
    const std::string target = std::filesystem::read_symlink("/proc/self/fd/2", code).string();
    return !code && (target.rfind("/dev/pts/", 0) == 0 || target.rfind("/dev/tty", 0) == 0);
}

// Draws one status line on stderr and overwrites it in place. pump calls report through
// PumpOptions::progress, and runDump calls done before it prints notes or diagnostics, so that
// they do not land on the same line.
class Progress {
public:
    explicit Progress(std::ostream& err) : err_(err), start_(std::chrono::steady_clock::now()) {}

    void report(const LogStream& stream, uint64_t records)
    {
        const auto now = std::chrono::steady_clock::now();
        // Limits redrawing to four times a second, however often the pump calls. last_ starts at
        // the clock's epoch, so the first call normally draws at once.
        if (now - last_ < std::chrono::milliseconds(250)) {
            return;
        }
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::string line = "\r" + grouped(records) + " records";
        // Extrapolates from the share of bytes read: 1000 records at position 50000 of 1000000
        // bytes give about 20000 records. A size hint of 0 leaves the estimate out, and the test
        // on the position avoids a division by zero.
        if (stream.sizeHint() != 0 && stream.position() != 0) {
            line += " of about " + grouped(uint64_t(double(records) * double(stream.sizeHint()) /
                                                    double(stream.position())));
        }
        if (seconds > 0) {
            line += ", " + grouped(uint64_t(double(records) / seconds)) + " records/s";
        }
        // The carriage return at the start of the line goes back to column one, and the trailing
        // spaces cover the end of a slightly longer previous line.
        err_ << line << "   " << std::flush;
        shown_ = true;
    }

    void done()
    {
        // The escape sequence erases the status line. It is sent only when a line was drawn, so
        // stderr gets no control characters from a quick run.
        if (shown_) {
            err_ << "\r\033[K" << std::flush;
        }
    }

private:
    std::ostream& err_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};

// Appends the whole file to `bytes`, so the caller passes an empty string. On failure it returns
// false with `error` set, and `bytes` may then hold the part read so far.
bool readSmallFile(const std::string& path, std::string& bytes, std::string& error)
{
    std::unique_ptr<FileSource> source = FileSource::open(path, error);
    if (!source) {
        return false;
    }
    std::vector<uint8_t> chunk(1u << 16);
    while (size_t got = source->read(chunk.data(), chunk.size())) {
        // Tested before appending, so an oversized file is given up after at most one chunk beyond
        // the limit instead of being loaded whole.
        if (bytes.size() + got > kMaxSysinfoFile) {
            error = "larger than the " + std::to_string(kMaxSysinfoFile >> 20) + " MiB a document may have";
            return false;
        }
        bytes.append(chunk.begin(), chunk.begin() + std::ptrdiff_t(got));
    }
    // read returns 0 both at the end of the file and on a failure; failure() tells the two apart,
    // with an empty text for a plain end.
    error = source->failure();
    return error.empty();
}

std::string versionText()
{
    return "xdiag-dump " + std::to_string(XDIAG_VERSION_MAJOR) + "." + std::to_string(XDIAG_VERSION_MINOR) + "." +
           std::to_string(XDIAG_VERSION_PATCH);
}

// What the command line asked for. CLI11 fills most of it through references, so the object must
// stay in place while parsing. runDump then settles the rest: path, zone, spans, recover and
// joinedFrom, with recorderPath and follow adjusted for recovery.
struct Options {
    std::string path; // the first of `paths`
    std::vector<std::string> paths;
    std::string sysinfoPath;
    std::string chromePath;
    std::string perfettoPath;
    std::string writePath;
    // Empty means that the text output shows seconds from the first record. It also sets the zone
    // in which --since and --until are read, with local time as the default there.
    std::optional<Zone> zone;
    std::vector<SpanPair> spans;
    bool raw = false;
    bool recover = false;
    std::string recorderPath; // --recover with a log: the recorder file read behind it
    uint64_t joinedFrom = 0;  // where the recorder's records begin in the joined stream
    bool info = false;
    bool json = false;
    bool stats = false;
    bool follow = false;
    std::string grep;
    bool ignoreCase = false;
    bool regex = false;
    Query query;
};

// Every diagnostic of the log read from `path` on stderr; true when there were none.
bool report(const std::vector<Diagnostic>& diagnostics, const Options& options, std::ostream& err,
            const std::string& path)
{
    // Offsets count within the file a diagnostic belongs to, so the name shown follows its source:
    // the --sysinfo document, the recorder file of a joined read, or the log itself.
    for (const Diagnostic& diagnostic : diagnostics) {
        const std::string& shown = diagnostic.source == Diagnostic::Source::SystemInfo ? options.sysinfoPath
                                   : diagnostic.source == Diagnostic::Source::Recorder ? options.recorderPath
                                                                                       : path;
        err << "xdiag-dump: " << shown << ": offset " << diagnostic.offset
            << ": " << diagnostic.message << "\n";
    }
    return diagnostics.empty();
}

bool report(const std::vector<Diagnostic>& diagnostics, const Options& options, std::ostream& err)
{
    return report(diagnostics, options, err, options.path);
}

// Picks the one output mode. The parser has already refused conflicting modes, and --info is
// handled before any sink is made. The sinks are built on references to the streams and on the raw
// `spans` pointer, so these must outlive the sink.
std::unique_ptr<RecordSink> makeSink(const Options& options, std::ostream& out, std::ostream& file,
                                     SpanMatcher* spans)
{
    // The writer takes the query itself; for this reason both callers of pump pass a null query
    // when --write is given. Filtering in the pump as well would keep the writer from seeing the
    // unselected records.
    if (!options.writePath.empty()) {
        return std::make_unique<TrimmedLogSink>(file, options.query);
    }
    // --stats comes before --json because the two may be combined: together they mean statistics
    // as one JSON object, not JSON lines. `spans` is dereferenced here and so must not be null,
    // which holds because runDump makes a matcher even without --span.
    if (options.stats) {
        auto stats = std::make_unique<StatsSink>(out, options.json);
        addSpanStats(*stats, *spans);
        return stats;
    }
    if (options.json) {
        return std::make_unique<JsonLinesSink>(out);
    }

    if (!options.chromePath.empty()) {
        auto chrome = std::make_unique<ChromeSink>(file);
        chrome->setSpans(spans);
        return chrome;
    }
    if (!options.perfettoPath.empty()) {
        return std::make_unique<PerfettoSink>(file, spans);
    }
    auto text = std::make_unique<TextSink>(out);
    text->setZone(options.zone);
    return text;
}

// Hands a recovered record on with the offsets of the recorder file instead of the recovered parts'.
class RecoveredSink : public RecordSink {
public:
    // Records from stream offset `from` on come from the recorder file; those before it from a log read first.
    RecoveredSink(std::unique_ptr<RecordSink> inner, const RecoveredBuffer& recovered, uint64_t from = 0)
        : inner_(std::move(inner)), recovered_(recovered), from_(from)
    {
    }
    // The remaining methods pass straight through. wantsPayload and stopped are forwarded too, so
    // that the pump treats the wrapper exactly as it would treat the inner sink.
    void begin(const Log& log) override { inner_->begin(log); }
    void record(const Log& log, const RecordView& view, const Record& record) override
    {
        // The third argument is a reference to record_, which moved() fills while the arguments
        // are evaluated. The inner sink therefore sees the finished copy whichever argument is
        // evaluated first.
        inner_->record(log, moved(view, record), record_);
    }
    void loss(const Log& log, const RecordView& view, const Record& record) override
    {
        inner_->loss(log, moved(view, record), record_);
    }
    void end(const Log& log) override { inner_->end(log); }
    bool wantsPayload() const override { return inner_->wantsPayload(); }
    bool stopped() const override { return inner_->stopped(); }
    const RecordSink& inner() const { return *inner_; }

private:
    // The view with the recorder file's offset; the record is moved into record_.
    RecordView moved(const RecordView& view, const Record& record)
    {
        RecordView moved = view;
        // The incoming record is const, so it is copied before its offsets are changed. This
        // happens for records of the log read first as well, since record_ is what the inner sink
        // gets in either case.
        record_ = record;
        // With from_ at 5000, a record at stream offset 5200 lies 200 bytes into the recovered
        // segments, and fileOffsetOf turns that 200 into a position in the recorder file. A record
        // at 4800 belongs to the log and keeps its offset. With from_ at 0 every record is
        // translated.
        if (view.offset >= from_) {
            moved.offset = fileOffsetOf(recovered_, view.offset - from_);
            moveToFile(recovered_, record_, from_);
        }
        return moved;
    }

    std::unique_ptr<RecordSink> inner_;
    // Held by reference: the recovered buffer must outlive this sink. runDump declares it before
    // the sink for that.
    const RecoveredBuffer& recovered_;
    uint64_t from_;
    Record record_;
};

// The logs named on the command line read as one; the output mode and the query as for one log.
int runMerged(const Options& options, std::ostream& out, std::ostream& err, std::ostream& exportFile,
              SpanMatcher* spans)
{
    // The streams read from these sources by reference, so the sources are declared first and
    // destroyed last. Growing the vector moves just the pointers, and the sources themselves stay
    // where they are.
    std::vector<std::unique_ptr<ByteSource>> sources;
    std::vector<std::unique_ptr<LogStream>> streams;
    for (const std::string& path : options.paths) {
        std::string problem;
        sources.push_back(FileSource::open(path, problem));
        if (!sources.back()) {
            err << "xdiag-dump: cannot read " << path << ": " << problem << "\n";
            return kExitFileErrors;
        }
        streams.push_back(std::make_unique<LogStream>(*sources.back()));
    }
    LogMerge merge(std::move(streams));
    std::unique_ptr<RecordSink> sink = makeSink(options, out, exportFile, spans);
    PumpOptions pumpOptions;
    pumpOptions.query = options.writePath.empty() ? &options.query : nullptr;
    merge.pump(*sink, pumpOptions);
    // Whether the hosts differ is known only after the records have gone through, by which time
    // the output file has been written to. It is removed, so that no log with mixed clocks is left
    // behind, and the run ends as a usage error.
    const auto* trimmed = dynamic_cast<const TrimmedLogSink*>(sink.get());
    if (trimmed != nullptr && trimmed->mixedHosts()) {
        std::remove(options.writePath.c_str());
        err << "xdiag-dump: --write takes logs of one host: their counters are one clock\n";
        return kExitUsage;
    }
    int status = outputStatus(out, err, kExitOk);
    for (const std::string& note : merge.notes()) {
        err << "xdiag-dump: " << note << "\n";
    }
    // Streams were added in the order of options.paths, so index i names the right file. The loop
    // goes on after a log with problems, so that the diagnostics of all the logs are shown.
    for (size_t i = 0; i < merge.size(); ++i) {
        if (!report(merge.stream(i).log().diagnostics, options, err, options.paths[i])) {
            status = kExitFileErrors;
        }
    }
    return status;
}

// The errno of the sink's first failed write, 0 when it has none or writes unbuffered.
int writeErrorOf(const RecordSink& sink)
{
    // A recovering sink has no buffer of its own, so the question goes to the sink it wraps.
    // Without this step the failure would be reported from errno, which may be stale by now.
    if (const auto* recovered = dynamic_cast<const RecoveredSink*>(&sink)) {
        return writeErrorOf(recovered->inner());
    }
    const auto* buffered = dynamic_cast<const BufferedSink*>(&sink);
    return buffered != nullptr ? buffered->writeError() : 0;
}

// The exit status of one log read through: the output, the export and every diagnostic.
int finish(const LogStream& stream, const RecordSink& sink, const Options& options, const RecoveredBuffer& recovered,
           std::ostream& out, std::ostream& err, std::ofstream& exportFile, const std::string& exportPath)
{
    // Tells the two forms of --recover apart: a log with a recorder file behind it, or a recorder
    // file alone. They need different translations of the diagnostics' offsets.
    const bool joined = options.recover && !options.recorderPath.empty();
    int status = outputStatus(out, err, kExitOk, writeErrorOf(sink));
    // Closing pushes out the last buffered bytes, so a full disk may show up only here. The stream
    // is tested after the close for that reason.
    if (exportFile.is_open()) {
        exportFile.close();
        if (!exportFile) {
            err << "xdiag-dump: cannot write " << exportPath << "\n";
            status = kExitFileErrors;
        }
    }
    std::vector<Diagnostic> diagnostics = stream.log().diagnostics;
    if (joined) {
        // The diagnostics carry offsets in the stream that was read. Both calls turn them into
        // offsets in the files the user named; the joined form also needs to know where the
        // recorder's part begins.
        diagnostics = joinedDiagnostics(recovered, options.joinedFrom, std::move(diagnostics));
    } else if (options.recover) {
        diagnostics = diagnosticsInFile(recovered, std::move(diagnostics));
    }
    // Stopped while following: a part still being written is no fault of the log.
    if (options.follow && stream.endedInsideRecord() && !diagnostics.empty()) {
        // Just the last diagnostic is dropped; any earlier one is still reported and still fails
        // the exit code.
        diagnostics.pop_back();
    }
    // The report comes last, after the output has been flushed. Any diagnostic turns the result
    // into kExitFileErrors, even when the output itself was written without trouble.
    return report(diagnostics, options, err) ? status : kExitFileErrors;
}


// Opens the log. With --follow a path that names no file yet is waited for, as tail -F does. Null with `problem`
// set when the log cannot be read, or with `problem` empty when the wait was stopped.
std::unique_ptr<FileSource> openLog(const Options& options, const DumpEnvironment& environment, std::ostream& err,
                                    std::string& problem)
{
    // A path that exists but cannot be opened is returned as a failure at once, with `problem` as
    // open set it: waiting helps only when the name is missing.
    std::unique_ptr<FileSource> source = FileSource::open(options.path, problem);
    std::error_code code;
    if (source || !options.follow || std::filesystem::exists(options.path, code)) {
        return source;
    }
    // The handlers are installed only for the built-in wait. A caller that supplies waitForMore
    // decides for itself when to stop, and its process's signal handling is left alone.
    std::unique_ptr<StopSignals> signals;
    if (!environment.waitForMore) {
        signals = std::make_unique<StopSignals>();
    }
    err << "xdiag-dump: waiting for " << options.path << " to appear\n";
    for (;;) {
        // Clearing `problem` is what marks a stopped wait. It still holds the text of the first
        // failed open, and without the clearing runDump would report an error instead of ending
        // with success.
        if (!(environment.waitForMore ? environment.waitForMore() : waitOrStop())) {
            problem.clear();
            return nullptr;
        }
        if (std::filesystem::exists(options.path, code)) {
            return FileSource::open(options.path, problem);
        }
    }
}

} // namespace

// Runs in stages: parse and check the options, open the input in one of three ways (joined,
// recorder alone, plain), open the export file, then hand over to --info, to runMerged, or to the
// loop that pumps one log through one sink. Usage errors return before any file is opened.
int runDump(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const DumpEnvironment& environment)
{
    CLI::App app("Shows the records of an xdiag trace log (TRC1 file), of raw drained buffer parts, or of the\n"
                 "recorder file a process left behind (--recover): a header and one line per record, or one of\n"
                 "--info, --json, --chrome, --perfetto and --stats. The log is read as a stream, so logs of any\n"
                 "length take little memory. The query options select records; all of them must hold. Problems\n"
                 "in the input go to stderr with their byte offset.\n"
                 "Exit codes: 0 success, 1 the input had errors (all that could be read is shown) or the output\n"
                 "could not be written, 2 usage error.",
                 "xdiag-dump");
    Options options;
    std::vector<std::string> kinds;
    std::vector<std::string> spanTexts;
    std::string since;
    std::string until;
    std::shared_ptr<GrepMatcher> grep;
    app.add_option("FILE", options.paths,
                   "The log file; with --raw the drained parts. Several log files are read as one, merged in time "
                   "order, each record marked with its log's host")
        ->option_text(" ");
    CLI::Option* rawOption = app.add_flag(
        "--raw", options.raw, "The file holds the bytes of drained parts one after another, not a TRC1 log");
    app.add_option("--sysinfo", options.sysinfoPath,
                   "With --raw: the system-information document (JSON text, or the block as the library hands it "
                   "out) that names threads and channels and gives the clock rate")
        ->needs(rawOption)
        ->option_text("JSON");
    // The value is optional, so an empty recorderPath does not show whether the option was given.
    // Later code asks recoverOption->count() instead.
    CLI::Option* recoverOption =
        app.add_option("--recover", options.recorderPath,
                       "The file is a recorder file (xdiag_trace_openRecorder) left by a process that ended in any "
                       "way: show every record its buffer held, oldest first; a record cut off by the process's "
                       "death is left out and named on stderr. FILE --recover RECORDER: the log FILE, then the "
                       "records of RECORDER that follow it, as one log")
            ->expected(0, 1)
            ->excludes(rawOption)
            ->option_text("[RECORDER]");
    CLI::Option* infoOption = app.add_flag("--info", options.info, "Print the system-information document, indented");
    CLI::Option* jsonOption =
        app.add_flag("--json", options.json, "Print one JSON object per record, one per line; with --stats, the "
                                             "statistics as one JSON object");
    CLI::Option* chromeOption =
        app.add_option("--chrome", options.chromePath,
                       "Write the records to this file in Chrome Trace Event Format (name it *.json)")
            ->option_text("OUT");
    CLI::Option* perfettoOption =
        app.add_option("--perfetto", options.perfettoPath,
                       "Write the records to this file as a Perfetto trace (name it *.perfetto-trace)")
            ->option_text("OUT");
    // allow_extra_args(false) makes each use of a repeatable option take exactly one value.
    // Otherwise a vector option would swallow the arguments after it, FILE included. The same
    // holds for --channel, --thread and --kind.
    CLI::Option* spanOption =
        app.add_option("--span", spanTexts,
                       "Operation records with code OPEN begin a span and with code CLOSE end it, matched per "
                       "thread and object; spans are slices in --chrome and --perfetto and have their durations in "
                       "--stats. Codes in decimal or 0x hex; =NAME names the span (repeatable). The spans of the C++ "
                       "interface (XDIAG_SPAN) are known by their names without it")
            ->allow_extra_args(false)
            ->option_text("OPEN:CLOSE[=NAME]");
    CLI::Option* statsOption = app.add_flag(
        "--stats", options.stats,
        "Print records, bytes, times and rates per channel, thread and kind, and every range of lost records");
    app.add_option("--channel", options.query.channels,
                   "Only records of this channel: a shell glob (*, ?, [...]) on the whole name as shown, or #ID "
                   "(repeatable)")
        ->allow_extra_args(false)
        ->option_text("GLOB");
    app.add_option("--thread", options.query.threads,
                   "Only records of this thread: a shell glob on the task name, or the id (repeatable)")
        ->allow_extra_args(false)
        ->option_text("NAME|ID");
    app.add_option("--kind", kinds,
                   "Only records of this kind: message, text, operation, variable, allocation, netdata, timeline, "
                   "time-sync, or a record type number (repeatable)")
        ->allow_extra_args(false)
        ->option_text("KIND");
    CLI::Option* sinceOption =
        app.add_option("--since", since,
                       "Only records from this many seconds after the log's first record, or from this time of day "
                       "(hh:mm[:ss[.frac]], on the date of the log's first time of day) or date and time "
                       "(YYYY-MM-DDThh:mm[:ss[.frac]][Z|+hh:mm]); local time unless --utc or a zone is given")
            ->option_text("TIME");
    CLI::Option* untilOption =
        app.add_option("--until", until, "Only records up to this time, in any form --since takes")
            ->option_text("TIME");
    CLI::Option* utcOption =
        app.add_flag("--utc", "Show times of day in UTC, with microseconds, instead of seconds from the first record");
    CLI::Option* localOption =
        app.add_flag("--local", "Show times of day in the local time zone (TZ), with microseconds");
    utcOption->excludes(localOption)->option_text(" ");
    localOption->option_text(" ");
    CLI::Option* writeOption =
        app.add_option("--write", options.writePath,
                       "Write the records the query selects to this file as a TRC1 log of their own, and print "
                       "nothing")
            ->option_text("OUT.trc");
    app.add_option("--grep", options.grep,
                   "Only records whose payload, as the text output prints it (\"frame done\" id=675), contains "
                   "this text")
        ->option_text("TEXT");
    app.add_flag("-i,--ignore-case", options.ignoreCase, "--grep ignores case");
    app.add_flag("--regex", options.regex, "The --grep text is a regular expression (ECMAScript syntax)");
    app.add_flag("--follow", options.follow,
                 "Keep reading a log that is still being written, like tail -f; stop with Ctrl-C (exit 0)");
    // Output modes exclude one another pair by pair. The pair of --stats and --json is left out on
    // purpose, as the two have a combined meaning. makeSink and the choice of exportPath rely on
    // these exclusions.
    infoOption->excludes(jsonOption)->excludes(chromeOption)->excludes(statsOption)->excludes(perfettoOption)
        ->option_text(" ");
    jsonOption->excludes(chromeOption)->excludes(perfettoOption)->option_text(" ");
    statsOption->excludes(chromeOption)->excludes(perfettoOption)->option_text(" ");
    chromeOption->excludes(perfettoOption);
    writeOption->excludes(infoOption)->excludes(jsonOption)->excludes(chromeOption)->excludes(perfettoOption)
        ->excludes(statsOption);
    app.set_version_flag("--version", versionText());
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return "xdiag-dump: " + std::string(error.what()) + "\nRun with --help for more information.\n";
    });
    // Checks that CLI11 does not know about run inside the same try block and throw its
    // ValidationError, so that they print in the same form and end with the same exit status as
    // its own errors.
    try {
        app.parse(argc, argv);
        for (const std::string& kind : kinds) {
            if (!options.query.addKind(kind)) {
                throw CLI::ValidationError("--kind", "unknown kind " + kind);
            }
        }
        for (const std::string& text : spanTexts) {
            SpanPair pair;
            std::string error;
            if (!parseSpanPair(text, pair, error)) {
                throw CLI::ValidationError("--span", text + ": " + error);
            }
            options.spans.push_back(std::move(pair));
        }
        if (!options.paths.empty()) {
            options.path = options.paths.front();
        }
        // The count is asked for --recover because options.recover is not set until parsing is
        // over.
        if (options.paths.size() > 1 && (options.raw || recoverOption->count() != 0 || options.follow || options.info)) {
            throw CLI::ValidationError("FILE", "several files are read as one only as TRC1 logs, without --raw, "
                                               "--recover, --follow and --info");
        }
        if (*utcOption || *localOption) {
            options.zone = *utcOption ? Zone::Utc : Zone::Local;
        }
        // Handles --since and --until with one body. Each tuple holds the option, its text, the
        // field for a time of day and the field for plain seconds.
        for (const auto& [option, text, bound, seconds] :
             {std::tuple{sinceOption, &since, &options.query.sinceTime, &options.query.since},
              std::tuple{untilOption, &until, &options.query.untilTime, &options.query.until}}) {
            TimeBound parsed;
            std::string error;
            if (!*option) {
                continue;
            }
            if (!parseTimeBound(*text, options.zone.value_or(Zone::Local), parsed, error)) {
                throw CLI::ValidationError(option->get_name(), *text + ": " + error);
            }
            // Plain seconds can go into the query as they are: --since 2.5 sets query.since. A
            // time such as 14:30 depends on the log's own date and clock, which are not known yet,
            // so the parsed form is kept in query.sinceTime.
            if (parsed.form == TimeBound::Form::Seconds) {
                *seconds = parsed.seconds;
            } else {
                *bound = parsed;
            }
        }
        if (!options.grep.empty()) {
            // std::regex_error is not a CLI11 error and would pass the handler below, so it is
            // turned into one here. A bad pattern then ends as a usage error.
            try {
                grep = std::make_shared<GrepMatcher>(options.grep, options.ignoreCase, options.regex);
            } catch (const std::regex_error& error) {
                throw CLI::ValidationError("--grep", options.grep + ": not a regular expression: " + error.what());
            }
            // The lambda holds its own share of the matcher, so the matcher lives as long as the
            // query's test does, copies included.
            options.query.payloadTest = [grep](const Log& log, const Record& record) {
                return grep->matches(log, record);
            };
        }
        if (*spanOption && options.chromePath.empty() && options.perfettoPath.empty() && !options.stats) {
            throw CLI::ValidationError("--span", "spans are shown by --chrome, --perfetto and --stats");
        }
    } catch (const CLI::ParseError& error) {
        // --help and --version arrive here as well: app.exit prints them to `out` and returns 0.
        // Its various nonzero codes are all folded into kExitUsage.
        const int code = app.exit(error, out, err);
        return outputStatus(out, err, code == 0 ? kExitOk : kExitUsage);
    }
    options.recover = recoverOption->count() != 0;
    // Brings both spellings of a lone recorder to one state. `FILE --recover` has the path in
    // options.path already; `--recover FILE` has it in recorderPath, from where it is moved. A
    // recorderPath that is still set afterwards means a log with a recorder behind it.
    if (options.path.empty()) {
        if (options.recorderPath.empty()) {
            err << "xdiag-dump: FILE is required\nRun with --help for more information.\n";
            return kExitUsage;
        }
        options.path = options.recorderPath;
        options.recorderPath.clear();
    }

    std::string problem;
    StreamOptions streamOptions;
    std::unique_ptr<ByteSource> source;
    RecoveredBuffer recovered;
    std::unique_ptr<FileRecorderInput> recorder;
    if (options.recover && !options.recorderPath.empty()) {
        recorder = FileRecorderInput::open(options.recorderPath, problem);
        // The log is opened twice: `ahead` is read through to find where the log ends, and `log`
        // stays at the start for the joined source. The chain stops at the first failure, so a
        // null `log` covers all three opens, and `recorder` tells which path to name.
        std::unique_ptr<FileSource> ahead = recorder ? FileSource::open(options.path, problem) : nullptr;
        std::unique_ptr<FileSource> log = ahead ? FileSource::open(options.path, problem) : nullptr;
        if (!log) {
            err << "xdiag-dump: cannot read " << (recorder ? options.path : options.recorderPath) << ": " << problem
                << "\n";
            return kExitFileErrors;
        }
        const LogEnd end = findLogEnd(*ahead);
        recovered = recoverSegments(*recorder);
        // The recorder may still hold parts that the log already has. When the log's end gives a
        // number, only the segments from end.next on are kept; without one there is nothing to
        // compare, and all recovered segments are read.
        if (end.numbered) {
            recovered.segments = segmentsFrom(*recorder, recovered.segments, end.next);
        }
        // The same length must go to the source, to RecoveredSink and to the diagnostics, since
        // all of them split the stream at this offset.
        options.joinedFrom = end.bytes;
        source = std::make_unique<JoinedSource>(std::move(log), end.bytes, *recorder, recovered.segments);
        // The end of the joined data is final, so --follow is dropped. This also keeps finish from
        // discarding a diagnostic as a record still being written.
        options.follow = false;
    } else if (options.recover) {
        recorder = FileRecorderInput::open(options.path, problem);
        if (!recorder) {
            err << "xdiag-dump: cannot read " << options.path << ": " << problem << "\n";
            return kExitFileErrors;
        }
        recovered = recoverSegments(*recorder);
        source = std::make_unique<SegmentSource>(*recorder, recovered.segments);
        // Recovered segments are bare parts without the log file's container, so the
        // system-information document has to be handed over separately. An empty one is marked as
        // absent.
        streamOptions.container = false;
        streamOptions.haveSystemInfo = !recovered.document.empty();
        streamOptions.systemInfo.assign(recovered.document.begin(), recovered.document.end());
        options.follow = false;
    } else {
        source = openLog(options, environment, err, problem);
        if (!source) {
            if (!problem.empty()) {
                err << "xdiag-dump: cannot read " << options.path << ": " << problem << "\n";
            }
            // An empty problem means that the user stopped the wait for the file, which counts as
            // success as long as the output can be flushed.
            return problem.empty() ? outputStatus(out, err, kExitOk) : kExitFileErrors;
        }
        streamOptions.container = !options.raw;
    }
    // systemInfo is still empty here, as readSmallFile needs: --sysinfo requires --raw, and --raw
    // excludes --recover, the one other way to fill it.
    if (!options.sysinfoPath.empty()) {
        if (!readSmallFile(options.sysinfoPath, streamOptions.systemInfo, problem)) {
            err << "xdiag-dump: cannot read " << options.sysinfoPath << ": " << problem << "\n";
            return kExitFileErrors;
        }
        streamOptions.haveSystemInfo = true;
    }
    // The export file of --chrome or --perfetto.
    const std::string& exportPath = !options.chromePath.empty()     ? options.chromePath
                                    : !options.perfettoPath.empty() ? options.perfettoPath
                                                                    : options.writePath;
    std::ofstream exportFile;
    if (!exportPath.empty()) {
        // Opening truncates the file, so it is done after the input has been opened. A mistyped
        // first input path then leaves an earlier export as it was.
        exportFile.open(exportPath, std::ios::binary | std::ios::trunc);
        if (!exportFile) {
            err << "xdiag-dump: cannot write " << exportPath << "\n";
            return kExitFileErrors;
        }
    }
    if (options.info) {
        // The document alone: the records behind it are not read.
        LogStream stream(*source, streamOptions);
        const bool opened = stream.open();
        int status = kExitOk;
        if (opened && !printInfo(stream.log(), out)) {
            err << "xdiag-dump: " << options.path << ": the log holds no system-information document\n";
            status = kExitFileErrors;
        }
        status = outputStatus(out, err, status);
        const std::vector<Diagnostic>& found = stream.log().diagnostics;
        // In a joined read the document comes from the log at the front, whose offsets need no
        // translation. They are mapped just for a recorder file read alone.
        const bool recovery = options.recover && options.recorderPath.empty();
        return report(recovery ? diagnosticsInFile(recovered, found) : found, options, err) ? status
                                                                                                  : kExitFileErrors;
    }
    // Span records name their spans, so there is a matcher also without --span.
    auto spans = std::make_unique<SpanMatcher>(options.spans);
    if (options.paths.size() > 1) {
        const int status = runMerged(options, out, err, exportFile, spans.get());
        // close also sets the failure bit on a stream that was never opened, so the path is tested
        // before the stream.
        exportFile.close();
        if (!exportPath.empty() && !exportFile) {
            err << "xdiag-dump: cannot write " << exportPath << "\n";
            return kExitFileErrors;
        }
        return status;
    }
    std::unique_ptr<RecordSink> sink = makeSink(options, out, exportFile, spans.get());
    if (options.recover) {
        sink = std::make_unique<RecoveredSink>(std::move(sink), recovered, options.joinedFrom);
    }
    std::unique_ptr<StopSignals> signals;
    bool reopen = false;
    // The log now being read, for the statistics summary in waitAtEnd. It is null while no stream
    // is being pumped, because the stream is local to one turn of the loop.
    const LogStream* reading = nullptr;
    auto summarised = std::chrono::steady_clock::now();
    if (options.follow) {
        if (!environment.waitForMore) {
            signals = std::make_unique<StopSignals>();
        }
        // Called when the reader has caught up with the file. It makes everything read so far
        // visible, then returns true to look for more or false to end this log. It captures the
        // variables by reference, so after a replacement it works on the new source and sink.
        streamOptions.waitAtEnd = [&] {
            // The casts look at the sink directly. That is enough because --follow is cleared for
            // recovery, so a RecoveredSink cannot be wrapped around it here.
            auto* buffered = dynamic_cast<BufferedSink*>(sink.get());
            auto* perfetto = dynamic_cast<PerfettoSink*>(sink.get());
            if (buffered != nullptr) {
                buffered->flush();
            }
            if (perfetto != nullptr) {
                perfetto->flush();
            }
            auto* stats = dynamic_cast<StatsSink*>(sink.get());
            const auto now = std::chrono::steady_clock::now();
            if (stats != nullptr && reading != nullptr && now - summarised >= environment.statsInterval) {
                stats->summary(reading->log());
                summarised = now;
            }
            out.flush();
            // Nobody reads what follows once the output has failed.
            if (!out) {
                return false;
            }
            // The name is followed, as tail -F does: a log replaced under it ends this one, and the new file is
            // read from its start. An export holds one log, so it ends there.
            auto* file = dynamic_cast<FileSource*>(source.get());
            if (file != nullptr && file->replaced()) {
                reopen = exportPath.empty();
                if (!reopen) {
                    err << "xdiag-dump: " << options.path << " was replaced; the export ends with the file read\n";
                }
                return false;
            }
            return environment.waitForMore ? environment.waitForMore() : waitOrStop();
        };
    }
    int status = kExitOk;
    // One turn reads one file to its end. A second turn happens only when waitAtEnd has set
    // `reopen` for a replaced log, and it starts with a new source, matcher and sink.
    for (;;) {
        LogStream stream(*source, streamOptions);
        reading = &stream;
        Progress progress(err);
        PumpOptions pumpOptions;
        // The trimmed log's writer sees every record and applies the query itself.
        pumpOptions.query = options.writePath.empty() ? &options.query : nullptr;
        // The environment's setting wins when there is one. By default progress is shown only on a
        // terminal, and not while following, where the end is not known.
        const bool showProgress = environment.progress != nullptr ? *environment.progress
                                                                  : !options.follow && stderrIsTerminal();
        if (showProgress) {
            pumpOptions.progress = [&](const LogStream& s, uint64_t records) { progress.report(s, records); };
        }
        pump(stream, *sink, pumpOptions);
        reading = nullptr;
        progress.done();
        const auto* chrome = dynamic_cast<const ChromeSink*>(sink.get());
        if (chrome != nullptr && chrome->events() > ChromeSink::kManyEvents) {
            err << "xdiag-dump: warning: " << exportPath << " holds " << chrome->events()
                << " events, more than a browser's viewer loads; write --perfetto instead, or a time window "
                   "(--since, --until)\n";
        }
        // Patterns are compared with the names the log's document gives. Without a document there
        // are no such names, and the notes would mislead.
        if (stream.log().info.document.is_object()) {
            for (const std::string& note :
                 unmatchedPatternNotes(stream.log(), options.query.channels, options.query.threads)) {
                err << "xdiag-dump: note: " << note << "\n";
            }
        }
        if (!reopen) {
            status = finish(stream, *sink, options, recovered, out, err, exportFile, exportPath);
            break;
        }
        if (finish(stream, *sink, options, recovered, out, err, exportFile, exportPath) != kExitOk) {
            status = kExitFileErrors;
        }
        reopen = false;
        source = FileSource::open(options.path, problem);
        if (!source) {
            err << "xdiag-dump: cannot read " << options.path << ": " << problem << "\n";
            return kExitFileErrors;
        }
        err << "xdiag-dump: " << options.path << " was replaced; reading the new file from its start\n";
        // A new matcher, so that a span left open in the old file is not closed by a record of the
        // new one.
        if (spans) {
            spans = std::make_unique<SpanMatcher>(options.spans);
        }
        sink = makeSink(options, out, exportFile, spans.get());
    }
    return status;
}


} // namespace xdiag_dump
