// Which records a reader shows: channel patterns, threads, kinds, a time window and a text, all of which must hold.
// The framing alone settles channel, thread, kind and time, so records that fail those are never decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "log_model.h"
#include "log_stream.h"
#include "time_of_day.h"

namespace xdiag_reader {

// The kinds a query names. Raw record types are matched by number.
enum class Kind { Message, Text, Operation, Variable, Allocation, NetData, Timeline, TimeSync, Other };

// The kind of a record from its framing: "text" is a record of a caller's type whose fixed part is one
// zero-terminated printable text (what xdiag_traceRecordWithText writes); "allocation" is type 0xc0.
Kind kindOf(const RecordView& view);
// The word --kind takes for a kind ("other" for the rest).
const char* kindWord(Kind kind);
// The fixed part is one printable text with its NUL at the end.
bool isPrintableText(const uint8_t* bytes, size_t length);

struct Query {
    std::vector<std::string> channels; // shell globs on the whole name (glob_match.h)
    std::vector<std::string> threads;  // shell globs on the task name, or decimal thread ids
    std::vector<Kind> kinds;
    std::vector<uint16_t> types;       // raw record types
    std::optional<double> since;       // seconds from the log's first record
    std::optional<double> until;
    // Windows by time of day or date: a record without a time of day (before the log's first anchor) is outside.
    std::optional<TimeBound> sinceTime;
    std::optional<TimeBound> untilTime;
    std::string grep;                  // a substring of a record's texts and names
    // Replaces the substring test of `grep` when set: a test of the decoded record as an output shows it.
    std::function<bool(const Log&, const Record&)> payloadTest;

    // Adds one --kind word: a kind name or a record type in decimal or 0x hex. False when it is neither.
    bool addKind(const std::string& word);
    bool selectsAll() const;
};

class QueryMatcher {
public:
    explicit QueryMatcher(const Query& query) : query_(query) {}
    QueryMatcher(const QueryMatcher&) = delete;
    QueryMatcher& operator=(const QueryMatcher&) = delete;

    // Settles what the framing can; `log` gives names and the time origin.
    bool matchesFraming(const Log& log, const RecordView& view) const;
    // The text test, on the decoded record; true when the query has none.
    bool matchesPayload(const Log& log, const Record& record) const;
    bool needsPayload() const { return !query_.grep.empty() || query_.payloadTest; }
    // The record's time lies in the time window; true without one.
    bool inWindow(const Log& log, const RecordView& view) const;
    // The record lies past the window's end; since times never fall in file order, nothing after it can match.
    bool pastWindow(const Log& log, const RecordView& view) const;

private:
    bool channelPasses(const Log& log, uint32_t channel) const;
    bool threadPasses(const Log& log, uint32_t thread) const;
    void forgetStaleNames(const Log& log) const;

    const Query& query_;
    // Each id is matched against the patterns once, and again after a name record or for another log.
    mutable std::unordered_map<uint32_t, bool> channels_;
    mutable std::unordered_map<uint32_t, bool> threads_;
    mutable const Log* namedBy_ = nullptr;
    mutable uint64_t namesSeen_ = 0;
};

// A channel name against one --channel pattern.
bool channelMatches(const std::string& name, const std::string& pattern);
// A thread, by its name in the log and its id, against one --thread pattern.
bool threadMatches(const std::string& name, uint32_t id, const std::string& pattern);

} // namespace xdiag_reader
