// The log service thread. It must be the only drain client while it runs: appending scrambles each drained part
// in place, and only the drain's rule of skipping the part handed out last keeps the writer off it.
#include "log_service.h"

namespace demo {

LogService::~LogService()
{
    if (thread_.joinable()) {
        (void)finish();
    }
    if (stream_ != nullptr) {
        (void)xstd_stream_close(stream_);
    }
}

int32_t LogService::start(const std::string& path, std::chrono::milliseconds interval)
{
    const int32_t status = xstd_fileStream_open(&stream_, path.c_str(), "wb");
    if (status < 0) {
        stream_ = nullptr;
        return status;
    }
    interval_ = interval;
    std::promise<int32_t> headerWritten;
    std::future<int32_t> header = headerWritten.get_future();
    thread_ = std::thread(&LogService::run, this, std::move(headerWritten));
    return header.get();
}

void LogService::run(std::promise<int32_t> headerWritten)
{
    // Named before the header, so the document in the log lists this thread too.
    xdiag_traceSetTaskName(0, "log-service");
    status_ = xdiag_trace_writeLogHeader(stream_, &state_);
    headerWritten.set_value(status_);
    if (status_ < 0) {
        return;
    }
    status_ = 0;
    for (;;) {
        const bool last = stop_.load();
        const int32_t status = xdiag_trace_appendLog(stream_, &state_);
        ++appends_;
        if (status < 0) {
            status_ = status;
            return;
        }
        if (last) {
            return;
        }
        std::this_thread::sleep_for(interval_);
    }
}

int32_t LogService::finish()
{
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    int32_t status = status_;
    if (stream_ != nullptr) {
        const int32_t closed = xstd_stream_close(stream_);
        stream_ = nullptr;
        if (status >= 0 && closed < 0) {
            status = closed;
        }
    }
    return status;
}

} // namespace demo
