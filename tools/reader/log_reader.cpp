// Puts the container, the system-information block and the record walk together, and answers the questions
// every printer asks of a log: a thread's name, a channel's name, a time in seconds.
#include "log_reader.h"

#include <string>

#include "byte_cursor.h"
#include "log_file.h"
#include "record_decoder.h"
#include "system_info.h"
#include "xdiag.h"

namespace xdiag_reader {

Log readLogFile(const uint8_t* data, size_t size)
{
    Log log;
    Container container;
    if (!readContainer(data, size, container, log.diagnostics)) {
        return log;
    }
    log.container = true;
    log.headerWords = container.headerWords;
    log.seed = container.seed;
    ByteCursor cursor(container.plain.data(), container.plain.size(), XDIAG_LOG_DATA_OFFSET);
    // A library that was initialised but not ready wrote no block: the records follow the header directly.
    if (startsWithBlock(cursor) && !readSystemInfoBlock(cursor, log.info, log.diagnostics, Diagnostic::Source::Log)) {
        return log;
    }
    log.dataOffset = cursor.offset();
    decodeRecords(ByteCursor(container.plain.data() + cursor.position(), cursor.remaining(), cursor.offset()), log);
    return log;
}

Log readRawParts(const uint8_t* parts, size_t size, const uint8_t* info, size_t infoSize)
{
    Log log;
    if (info != nullptr) {
        ByteCursor cursor(info, infoSize);
        if (startsWithBlock(cursor)) {
            readSystemInfoBlock(cursor, log.info, log.diagnostics, Diagnostic::Source::SystemInfo);
        } else {
            parseSystemInfo(std::string(info, info + infoSize), 0, log.info, log.diagnostics,
                            Diagnostic::Source::SystemInfo);
        }
    }
    decodeRecords(ByteCursor(parts, size), log);
    return log;
}

std::string Log::threadName(uint32_t thread) const
{
    const auto it = info.taskNames.find(thread);
    return it != info.taskNames.end() ? it->second : std::to_string(thread);
}

std::string Log::channelName(uint32_t channel) const
{
    const auto it = info.channelNames.find(channel);
    return it != info.channelNames.end() ? it->second : "#" + std::to_string(channel);
}

uint64_t Log::originTicks() const
{
    return records.empty() ? 0 : records.front().fullTime;
}

double Log::seconds(uint64_t fullTime) const
{
    // Signed, so that a sample older than the first record shows as a negative time.
    const double ticks = double(int64_t(fullTime - originTicks()));
    return info.clockRate != 0 ? ticks / double(info.clockRate) : ticks;
}

} // namespace xdiag_reader
