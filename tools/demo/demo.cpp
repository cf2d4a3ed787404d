// The demo's sequence: library up (init, ready, identity, subsystem, channels, init file), named workers, the log
// service, the run, then the last append, the saved init file and shutdown. Each step that can fail ends the run
// with a message naming the step and its status.
#include "demo.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "channels.h"
#include "log_service.h"
#include "workers.h"
#include "xdiag.h"

namespace demo {
namespace {

constexpr uint64_t kInitialBufferSize = 64 * 1024;
// The size the init file asks for, so that its size line leaves a recorder file's buffer as it is.
constexpr uint32_t kRecorderBufferSize = 1024 * 1024;
constexpr std::chrono::milliseconds kAppendInterval{50};
constexpr const char* kLogName = "demo.trc";
constexpr const char* kInitName = "demo.init";
constexpr const char* kSavedInitName = "demo-saved.init";

// The init file the demo applies unless it is given one: a larger buffer, its own channels and one built-in
// group switched on, demo/verbose switched off, and a message into the trace.
constexpr const char* kInitText =
    "xdiag-demo trace init file: '#' lines are commands, all others comments.\r\n"
    "#B 1024\r\n"
    "#E demo/*\r\n"
    "#D demo/verbose\r\n"
    "#E acq/cycle\r\n"
    "#M xdiag-demo: trace init file applied\r\n";

std::string describe(const char* step, int32_t status)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s failed (status 0x%08x)", step, unsigned(status));
    return text;
}

bool write_file(const std::string& path, const char* text, std::string& error)
{
    xstd_stream* stream = nullptr;
    int32_t status = xstd_fileStream_open(&stream, path.c_str(), "wb");
    if (status >= 0) {
        status = xstd_bufferedStream_writeAll(stream, std::char_traits<char>::length(text), text);
        const int32_t closed = xstd_stream_close(stream);
        status = status < 0 ? status : closed;
    }
    if (status < 0) {
        error = describe(("writing " + path).c_str(), status);
        return false;
    }
    return true;
}

bool apply_init_file(const std::string& path, std::string& error)
{
    xstd_stream* stream = nullptr;
    int32_t status = xstd_fileStream_open(&stream, path.c_str(), "rb");
    if (status < 0) {
        error = describe(("opening " + path).c_str(), status);
        return false;
    }
    status = xdiag_trace_processTraceInitFile(stream);
    (void)xstd_stream_close(stream);
    if (status < 0) {
        error = describe(("applying " + path).c_str(), status);
        return false;
    }
    return true;
}

bool save_init_file(const std::string& path, std::string& error)
{
    xstd_stream* stream = nullptr;
    int32_t status = xstd_fileStream_open(&stream, path.c_str(), "wb");
    if (status >= 0) {
        status = xdiag_trace_saveTraceInitFile(stream);
        const int32_t closed = xstd_stream_close(stream);
        status = status < 0 ? status : closed;
    }
    if (status < 0) {
        error = describe(("saving the settings to " + path).c_str(), status);
        return false;
    }
    return true;
}

bool bring_up(const Options& options, Summary& summary, std::string& error)
{
    const bool recorder = !options.recorderFile.empty();
    int32_t status = recorder ? xdiag_trace_openRecorder(options.recorderFile.c_str(), kRecorderBufferSize)
                              : xdiag_trace_init(kInitialBufferSize, nullptr);
    if (status < 0) {
        error = describe(recorder ? ("xdiag_trace_openRecorder " + options.recorderFile).c_str() : "xdiag_trace_init",
                         status);
        return false;
    }
    status = xdiag_trace_ready();
    if (status < 0) {
        error = describe("xdiag_trace_ready", status);
        return false;
    }
    const int number = int(xdiag_trace_getVersion());
    char version[32];
    std::snprintf(version, sizeof version, "xdiag %d.%d.%d", number / 10000, number / 100 % 100, number % 100);
    (void)xdiag_trace_setHostName("xdiag-demo", version);
    (void)xdiag_trace_setSignals("demo: camera, inspection, network");
    status = register_channels();
    if (status < 0) {
        error = describe("xdiag_trace_registerChannels", status);
        return false;
    }
    // The init file comes after registration, so its channel lines reach the demo's own channels too.
    summary.initPath = options.initFile;
    if (summary.initPath.empty()) {
        summary.initPath = (std::filesystem::path(options.outputDirectory) / kInitName).string();
        if (!write_file(summary.initPath, kInitText, error)) {
            return false;
        }
    }
    if (!apply_init_file(summary.initPath, error)) {
        return false;
    }
    // A buffer size line rebuilds the buffer, which empties the subsystem table: register after the init file.
    status = xdiag_trace_registerSubsystem("inspection", "/demo/inspection", 1);
    if (status < 0) {
        error = describe("xdiag_trace_registerSubsystem", status);
        return false;
    }
    status = xdiag_traceSetTaskName(0, "main");
    if (status < 0) {
        error = describe("naming the main thread", status);
        return false;
    }
    return true;
}

bool run_workers(const Options& options, Summary& summary, std::string& error)
{
    WorkerControl control;
    std::vector<uint64_t> cycles(3, 0);
    std::vector<std::thread> workers;
    workers.emplace_back([&] { cycles[0] = run_camera(control); });
    workers.emplace_back([&] { cycles[1] = run_inspection(control); });
    workers.emplace_back([&] { cycles[2] = run_network(control); });
    // The log's header carries the document, so every thread is named before it is written.
    while (control.named.load() < int(workers.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    LogService service;
    summary.logPath = (std::filesystem::path(options.outputDirectory) / kLogName).string();
    const int32_t header = service.start(summary.logPath, kAppendInterval);
    if (header >= 0 && options.crashAfter > 0) {
        // Dies as a killed runtime would: no handler runs, nothing is flushed, the records stay in the file.
        std::this_thread::sleep_for(std::chrono::duration<double>(options.crashAfter));
        std::fflush(stdout);
        std::raise(SIGKILL);
    }
    if (header >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    }
    control.stop.store(true);
    for (std::thread& worker : workers) {
        worker.join();
    }
    const int32_t finished = service.finish();
    summary.appends = service.appends();
    for (uint64_t count : cycles) {
        summary.cycles += count;
    }
    if (header < 0) {
        error = describe(("starting the log " + summary.logPath).c_str(), header);
        return false;
    }
    if (finished < 0) {
        error = describe(("appending to " + summary.logPath).c_str(), finished);
        return false;
    }
    std::error_code sizeError;
    summary.logBytes = std::filesystem::file_size(summary.logPath, sizeError);
    return true;
}

} // namespace

bool run(const Options& options, Summary& summary, std::string& error)
{
    std::error_code directoryError;
    std::filesystem::create_directories(options.outputDirectory, directoryError);
    if (directoryError) {
        error = "cannot create " + options.outputDirectory + ": " + directoryError.message();
        return false;
    }
    bool ok = bring_up(options, summary, error);
    if (ok) {
        ok = run_workers(options, summary, error);
        // The first initialisation numbers records from 1, and every thread has ended: no lock is needed.
        summary.records = uint32_t(__xdiag_trace_system.recordCount - 1);
    }
    if (ok) {
        summary.savedInitPath = (std::filesystem::path(options.outputDirectory) / kSavedInitName).string();
        ok = save_init_file(summary.savedInitPath, error);
    }
    (void)xdiag_trace_shutdown();
    return ok;
}

} // namespace demo
