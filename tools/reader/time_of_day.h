// Times of day: the anchor records that pair the real-time clock with the counter, the conversion of a counter
// reading into UTC through the last anchor, and the texts of times of day that the reader prints and the query
// takes. The counter stays the order of records; a time of day only labels them, so a clock step shows as a jump.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "log_model.h"
#include "log_stream.h"

namespace xdiag_reader {

// The record type of a time-of-day anchor: a 20-byte fixed part, the full counter reading, the real-time clock
// as signed nanoseconds since 1970-01-01 UTC, then the writing process's id. Older logs have anchors of 16 bytes,
// without the id.
constexpr uint16_t kTimeAnchorType = 0xa1;
constexpr size_t kTimeAnchorLength = 20;
constexpr size_t kShortTimeAnchorLength = 16;

// Whether a record of the anchor's type is the library's anchor: right behind a time-sync record (`syncTime` its
// full time, none when the record before was something else), on channel 0, of an anchor's size, pairing the
// time-sync record's reading. The library writes its anchors nowhere else, and a caller's record of the type
// (which callers may choose) is taken for one only if it forged all of that.
bool isLibraryAnchor(const RecordView& view, const std::optional<uint64_t>& syncTime);
// The anchor in a record's fixed part, when the record is a library anchor (frame.libraryRecord).
std::optional<TimeAnchor> timeAnchorIn(const RecordFrame& frame, const uint8_t* fixed, size_t length);
// Takes a library anchor into the log.
void noteTimeAnchor(const RecordView& view, Log& log);

enum class Zone { Utc, Local };

// "2026-12-26 14:03:20.123456" in the zone; local times add their offset ("+01:00").
std::string timeOfDayText(int64_t nanoseconds, Zone zone);
// ISO 8601 in UTC with microseconds: "2026-12-26T14:03:20.123456Z".
std::string isoUtcText(int64_t nanoseconds);

// A bound of a time window as the user wrote it: seconds from the first record, a time of day on the date of the
// log's first anchor, or a date and time. Times without a zone ("Z", "+01:00") are in `zone`.
struct TimeBound {
    enum class Form { Seconds, TimeOfDay, DateTime };
    Form form = Form::Seconds;
    double seconds = 0;
    int64_t nanoseconds = 0; // since midnight (TimeOfDay), or since 1970 UTC once a zone is applied (DateTime)
    bool zoned = false;      // DateTime only: the text named its zone, `nanoseconds` is UTC
    Zone zone = Zone::Local;
};

// "12.5", "14:03", "14:03:20.5", "2026-12-26T14:03:20Z", "2026-12-26 14:03:20.25+01:00". False with a reason.
bool parseTimeBound(const std::string& text, Zone zone, TimeBound& bound, std::string& error);

// The bound as nanoseconds since 1970 UTC for this log; none when it needs the log's date and the log has no
// anchor yet. Seconds bounds have none.
std::optional<int64_t> realtimeOfBound(const TimeBound& bound, const Log& log);

} // namespace xdiag_reader
