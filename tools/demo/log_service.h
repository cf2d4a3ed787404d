// The demo's service thread: the one drain client, which writes the TRC1 header and then appends the drained
// parts to the log file at a steady pace, as the runtime's log service would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "xdiag.h"

namespace demo {

class LogService {
public:
    LogService() = default;
    ~LogService();
    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // Opens `path`, starts the thread, and returns once the thread has named itself and written the header: the
    // header's status, or the open's when the file cannot be created.
    int32_t start(const std::string& path, std::chrono::milliseconds interval);
    // Stops the thread after one last append and closes the file; the first negative status of any append or of
    // the close, else 0.
    int32_t finish();

    uint64_t appends() const { return appends_; }

private:
    void run(std::promise<int32_t> headerWritten);

    xstd_stream* stream_ = nullptr;
    std::chrono::milliseconds interval_{50};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    uint32_t state_ = 0;
    int32_t status_ = 0;
    uint64_t appends_ = 0;
};

} // namespace demo
