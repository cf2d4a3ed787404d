// Test helper: builds drained parts, system-information blocks and TRC1 files byte by byte, so reader tests can
// state exact contents and damage them at chosen offsets. Files are scrambled with the library's own scrambler.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "xdiag.h"

namespace xdiag_test {

// Times the tests of times of day share: the unit of the upper counter half, a second in nanoseconds, and
// 2026-12-26T14:03:20Z in nanoseconds since 1970.
namespace sample_times {
constexpr uint64_t kUpper = uint64_t(1) << 32;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kStart = 1798293800 * kSecond;
} // namespace sample_times

struct FieldSpec {
    uint16_t type;
    std::vector<uint8_t> data;
};

inline std::vector<uint8_t> bytes_of(const std::string& text, bool withNul = true)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (withNul) {
        bytes.push_back(0);
    }
    return bytes;
}

inline std::vector<uint8_t> words_of(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t word : words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(uint8_t(word >> (8 * i)));
        }
    }
    return bytes;
}

inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t word)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + size_t(i)] = uint8_t(word >> (8 * i));
    }
}

inline std::vector<uint8_t> joined(std::vector<uint8_t> head, const std::vector<uint8_t>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Records in the layout of a drained part. Offsets returned are within the builder's bytes.
class PartBuilder {
public:
    size_t timeSync(uint64_t time, uint32_t sequence)
    {
        const size_t at = bytes_.size();
        append(words_of({XDIAG_TIMESYNC_WORD, uint32_t(time), uint32_t(time >> 32), sequence}));
        return at;
    }

    // A record with the given fixed part; a field list (terminator added) when `flagged`.
    size_t record(uint16_t type, uint32_t time, uint32_t thread, uint32_t channel, const std::vector<uint8_t>& fixed,
                  bool flagged = false, const std::vector<FieldSpec>& fields = {})
    {
        const size_t at = bytes_.size();
        append(words_of({uint32_t(type) << 16 | (flagged ? XDIAG_FIELD_FLAG : 0u) | uint32_t(fixed.size() + 12), time,
                         thread, channel}));
        append(fixed);
        pad();
        if (flagged) {
            for (const FieldSpec& field : fields) {
                append(words_of({uint32_t(field.type) << 16 | uint32_t(field.data.size())}));
                append(field.data);
                pad();
            }
            append(words_of({XDIAG_FIELD_TERMINATOR}));
        }
        return at;
    }

    // A time-of-day anchor: the full counter reading `counter` paired with `realtime` (ns since 1970 UTC), and the
    // id of the process that wrote it; without one, the shorter anchor of older logs.
    size_t anchor(uint64_t counter, int64_t realtime, uint32_t thread = 0, std::optional<uint32_t> process = {})
    {
        std::vector<uint8_t> fixed = words_of({uint32_t(counter), uint32_t(counter >> 32), uint32_t(uint64_t(realtime)),
                                               uint32_t(uint64_t(realtime) >> 32)});
        if (process) {
            fixed = joined(fixed, words_of({*process}));
        }
        return record(0xa1, uint32_t(counter), thread, 0, fixed);
    }

    // A name record: a task named or cleared, or a channel registered after the log's header.
    size_t name(uint32_t time, uint32_t kind, uint32_t id, const std::string& text, uint32_t thread = 0)
    {
        return record(XDIAG_RECORD_NAME, time, thread, 0, joined(words_of({kind, id}), bytes_of(text)));
    }

    void raw(const std::vector<uint8_t>& bytes) { append(bytes); }

    size_t size() const { return bytes_.size(); }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    void append(const std::vector<uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    void pad()
    {
        while (bytes_.size() % 4 != 0) {
            bytes_.push_back(0);
        }
    }

    std::vector<uint8_t> bytes_;
};

// A complete document of a host whose clock runs at `clockRate` ticks per second, with the thread "main" (101) and
// the channel "acq/cycle" (1); `moreTaskIds` adds members to "taskIDs" (",\"worker\":202").
inline std::string sample_document(const std::string& host, uint32_t clockRate = 1000,
                                   const std::string& moreTaskIds = "")
{
    return "{\"$type\":\"TraceSystemInfo\",\"hostName\":\"" + host + "\",\"hostVersion\":\"4.2\",\"clockRate\":" +
           std::to_string(clockRate) +
           ",\"udpPort\":0,\"bufferSize\":4096,\"testServerActive\":false,\"testServerPort\":0,"
           "\"tasks\":[{\"id\":101,\"name\":\"main\"}],\"channelIDs\":{\"acq_cycle\":1},\"taskIDs\":{\"main\":101" +
           moreTaskIds + "}}";
}

// The system-information block around a JSON text: tag, length, text, NUL, zero fill.
inline std::vector<uint8_t> system_info_block(const std::string& json)
{
    std::vector<uint8_t> block = words_of({XDIAG_SYSINFO_TAG, uint32_t(json.size() + 1)});
    block.insert(block.end(), json.begin(), json.end());
    do {
        block.push_back(0);
    } while (block.size() % 4 != 0);
    return block;
}

// A TRC1 file: magic, thirteen header words (the sixth the seed), then `plain` scrambled.
inline std::vector<uint8_t> trc1_file(const std::vector<uint8_t>& plain, uint32_t seed = 0x12345678u)
{
    const char* const magic = XDIAG_LOG_MAGIC;
    std::vector<uint8_t> file(magic, magic + 4);
    for (uint32_t i = 0; i < XDIAG_LOG_HEADER_WORDS; ++i) {
        const std::vector<uint8_t> word = words_of({i == 5 ? seed : 0xa5a50000u + i});
        file.insert(file.end(), word.begin(), word.end());
    }
    const size_t start = file.size();
    file.resize(start + plain.size());
    uint32_t state = seed;
    xdiag_trace_scramble(&state, plain.data(), file.data() + start, plain.size());
    return file;
}

// A recorder file: the header page, four parts of `partSize` bytes holding the given bytes (zero behind them, so
// each part's records end at a zero word), and the system-information block in slot 1 when one is given.
inline std::vector<uint8_t> recorder_file(const std::vector<std::vector<uint8_t>>& parts, uint64_t partSize,
                                          const std::vector<uint8_t>& block = {})
{
    std::vector<uint8_t> file(XDIAG_RECORDER_PARTS_OFFSET + 4 * partSize);
    std::memcpy(file.data(), XDIAG_RECORDER_MAGIC, 4);
    put32(file, 4, XDIAG_RECORDER_VERSION);
    put32(file, 8, XDIAG_RECORDER_HEADER_SIZE);
    put32(file, 12, XDIAG_BUFFER_PARTS);
    put32(file, 16, XDIAG_RECORDER_PARTS_OFFSET);
    put32(file, XDIAG_RECORDER_AREA_OFFSET, uint32_t(4 * partSize));
    put32(file, XDIAG_RECORDER_PART_SIZE_OFFSET, uint32_t(partSize));
    for (size_t i = 0; i < parts.size(); ++i) {
        std::copy(parts[i].begin(), parts[i].end(), file.begin() + long(XDIAG_RECORDER_PARTS_OFFSET + i * partSize));
    }
    if (!block.empty()) {
        put32(file, XDIAG_RECORDER_SLOT_IN_USE_OFFSET, 1);
        put32(file, XDIAG_RECORDER_SLOTS_OFFSET, uint32_t(file.size()));
        put32(file, XDIAG_RECORDER_SLOTS_OFFSET + 8, uint32_t(block.size()));
        file.insert(file.end(), block.begin(), block.end());
    }
    return file;
}

} // namespace xdiag_test
