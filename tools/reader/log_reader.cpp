// The collecting entry points: the stream read to its end with every record decoded and kept, for tests, fuzzing
// and inputs small enough to hold. Also the questions every printer asks of a log: names and times.
#include "log_reader.h"

#include <string>

#include "log_stream.h"

namespace xdiag_reader {

namespace {

Log collect(LogStream& stream)
{
    std::vector<Record> records;
    if (stream.open()) {
        RecordView view;
        while (stream.next(view)) {
            records.emplace_back();
            stream.decode(view, records.back());
        }
    }
    Log log = stream.log();
    log.records = std::move(records);
    return log;
}

} // namespace

Log readLogFile(const uint8_t* data, size_t size)
{
    MemorySource source(data, size);
    LogStream stream(source);
    return collect(stream);
}

Log readRawParts(const uint8_t* parts, size_t size, const uint8_t* info, size_t infoSize)
{
    MemorySource source(parts, size);
    StreamOptions options;
    options.container = false;
    options.haveSystemInfo = info != nullptr;
    if (info != nullptr) {
        options.systemInfo.assign(info, info + infoSize);
    }
    LogStream stream(source, options);
    return collect(stream);
}

std::vector<uint8_t> rawBytes(const Raw& raw)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(raw.words.size() * 4 + raw.tail.size());
    for (uint32_t word : raw.words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(uint8_t(word >> (8 * i)));
        }
    }
    bytes.insert(bytes.end(), raw.tail.begin(), raw.tail.end());
    return bytes;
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
    return origin.value_or(0);
}

double Log::seconds(uint64_t fullTime) const
{
    // Signed, so that a sample older than the first record shows as a negative time.
    const double ticks = double(int64_t(fullTime - originTicks()));
    return info.clockRate != 0 ? ticks / double(info.clockRate) : ticks;
}

} // namespace xdiag_reader
