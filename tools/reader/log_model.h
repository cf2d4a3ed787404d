// The decoded form of a log: what the reader hands to printers and tests. Plain structs that keep every value the
// file carries, so each printer chooses its own presentation without decoding bytes again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace xdiag_reader {

// A problem found in the input. `offset` is the byte offset in the file named by `source` (Recorder: the recorder
// file read behind a log).
struct Diagnostic {
    enum class Source { Log, SystemInfo, Recorder };
    Source source = Source::Log;
    uint64_t offset = 0;
    std::string message;
};

// One payload field as stored: type, and exactly `length` data bytes (zero fill dropped).
struct Field {
    uint64_t offset = 0; // of the field word
    uint16_t type = 0;
    std::vector<uint8_t> data;
};

struct TimeSync {
    uint32_t lower = 0;
    uint32_t upper = 0;
    uint32_t sequence = 0; // number of the record that follows
    uint32_t lostBefore = 0; // records missing between the previous time-sync record's run and this one
};

struct Message {
    std::string text;    // up to its NUL
    bool cut = false;    // stored without NUL: the writer cut it at its limit
    bool withArguments = false;
    std::vector<Field> arguments;
};

struct Operation {
    uint32_t code = 0;
    std::optional<std::array<uint32_t, 2>> object; // the 8-byte object identity as two words, in their order
    std::vector<Field> fields;
};

struct Variable {
    std::string name;
    bool nameCut = false;
    Field value;
    // Values of 1, 2, 4 or 8 bytes that are not text: types 0x08 and 0x02 (unsigned) read unsigned, 0x03
    // (floating) not at all, other types read signed.
    std::optional<int64_t> number;
    // `number` holds the bits of an unsigned value (types 0x08 and 0x02), which may be 2^63 or more.
    bool numberUnsigned = false;
    // Values of type 0x03 of 4 or 8 bytes: binary32 or binary64.
    std::optional<double> floating;
};

struct NetworkData {
    bool flag = false;         // record type 0xb8
    uint32_t totalLength = 0;  // 0xffffffff: the total was 0xffffffff or more
    uint32_t first = 0;        // in the caller's argument order
    uint32_t second = 0;
    Field data;                // type 0x61: text with its added NUL; otherwise the caller's type
};

struct TimelineSample {
    uint32_t time = 0;
    int32_t value = 0;
    uint64_t fullTime = 0; // upper half of the batch start joined to `time`
};

struct Timeline {
    uint32_t batch = 0;
    uint32_t reserved = 0;
    std::string name;
    uint64_t startTime = 0;
    std::vector<TimelineSample> samples;
};

// Records of caller-chosen types, and records of the library's types whose content does not fit their layout.
struct Raw {
    std::vector<uint32_t> words; // the fixed part as little-endian words
    std::vector<uint8_t> tail;   // fixed-part bytes behind the last whole word
    std::vector<Field> fields;
};

// The fixed part of a raw record as its bytes again.
std::vector<uint8_t> rawBytes(const Raw& raw);

using Payload = std::variant<TimeSync, Message, Operation, Variable, NetworkData, Timeline, Raw>;

// A record's header as the framing gives it, shared by the decoded record and the stream's view of it.
struct RecordFrame {
    uint64_t offset = 0; // of the header word in the input file
    uint16_t type = 0;
    bool flagged = false;
    uint16_t size = 0;
    uint32_t time = 0;    // lower counter half
    uint32_t thread = 0;  // time-sync records: upper counter half
    uint32_t channel = 0; // time-sync records: sequence number
    uint64_t fullTime = 0;
    bool timeKnown = false; // false before the first time-sync record: fullTime lacks the upper half
    // An anchor or a name record taken for the library's own: callers may write records of those types too, so a
    // record of them counts as the library's only where and as the library writes one (time_of_day.h,
    // late_names.h); any other is the caller's raw record.
    bool libraryRecord = false;
};

struct Record : RecordFrame {
    Payload payload;
};

struct Task {
    uint32_t id = 0;
    std::string name;
    std::optional<int32_t> priority;
};

struct Subsystem {
    std::string name;
    std::string path;
    bool sync = false;
};

// The system-information document. Members the document lacks keep their defaults.
struct SystemInfo {
    bool present = false;
    std::string text;           // the JSON text as stored
    nlohmann::ordered_json document; // in document order; null when absent or not valid JSON
    std::string hostName;
    std::string hostVersion;
    std::string signals;
    uint32_t clockRate = 0;     // counter ticks per second; 0: unknown
    uint64_t bufferSize = 0;    // whole record buffer in bytes
    uint32_t udpPort = 0;
    bool testServerActive = false;
    uint32_t testServerPort = 0;
    std::vector<Task> tasks;
    std::map<uint32_t, std::string> taskNames;    // thread id -> name, from "taskIDs"
    std::map<uint32_t, std::string> channelNames; // channel id -> name with '/' restored, from "channelIDs"
    std::vector<Subsystem> subsystems;
};

// A pairing of the real-time clock with the counter, from a time-of-day anchor record.
struct TimeAnchor {
    uint64_t counter = 0; // full counter reading
    int64_t realtime = 0; // nanoseconds since 1970-01-01 UTC
    std::optional<uint32_t> process; // the writing process's id; none in the shorter anchors of older logs
};

// Where a log stands among several read as one (log_merge.h): logs of one `clock` share one counter (one host's),
// logs of one `process` were written by one process of it. `processId` is that process's id when the anchors give
// it. A log read alone keeps the defaults.
struct Placement {
    uint32_t clock = 0;
    uint32_t process = 0;
    std::optional<uint32_t> processId;
};

// A log as far as it has been read: the header, the document and the counts. `records` is filled only by the
// collecting readers (log_reader.h); the streaming reader hands records out one by one instead.
struct Log {
    bool container = false;                 // read from a TRC1 file (else: raw parts)
    std::array<uint32_t, 13> headerWords{}; // TRC1 only
    uint32_t seed = 0;
    uint64_t dataOffset = 0;                // where the records begin in the input
    SystemInfo info;
    std::vector<Record> records;
    uint64_t recordCount = 0;               // records other than time-sync records
    uint64_t timeSyncCount = 0;
    uint64_t lost = 0;                      // records missing between time-sync records
    std::optional<uint32_t> firstSequence;  // number of the first record, from the first time-sync record
    std::optional<uint64_t> origin;         // full time of the first record; times are shown from there
    std::vector<Diagnostic> diagnostics;
    std::optional<TimeAnchor> anchor;      // the last anchor read: times of day of the records behind it
    std::optional<TimeAnchor> firstAnchor;
    std::optional<uint32_t> processId;     // from the first anchor that carries one
    Placement placement;
    uint64_t namesChanged = 0;             // name records read so far: names shown before may be stale
    std::vector<std::string> lateThreadNames;  // names that name records gave, in the order read
    std::vector<std::string> lateChannelNames;

    bool clean() const { return diagnostics.empty(); }
    // Task name, or the id in decimal.
    std::string threadName(uint32_t thread) const;
    // Channel name, or "#" and the id.
    std::string channelName(uint32_t channel) const;
    // Counter ticks of the first record, 0 before it is read.
    uint64_t originTicks() const;
    // Seconds from the first record, or ticks when the clock rate is unknown.
    double seconds(uint64_t fullTime) const;
    // Nanoseconds since 1970-01-01 UTC of a counter reading, from the last anchor; none before the first anchor
    // or without a clock rate.
    std::optional<int64_t> realtimeOf(uint64_t fullTime) const;
};

// Nanoseconds since 1970-01-01 UTC of a counter reading through `anchor` at `clockRate` ticks per second; none
// without a rate, or beyond 64-bit nanoseconds.
std::optional<int64_t> realtimeAt(const TimeAnchor& anchor, uint32_t clockRate, uint64_t fullTime);

} // namespace xdiag_reader
