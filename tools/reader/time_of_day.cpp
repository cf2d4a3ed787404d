// Times of day. UTC dates are worked out from day numbers, so they do not depend on the machine's zone; local
// times go through the C library's zone rules, which follow TZ.
#include "time_of_day.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace xdiag_reader {

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 86400 * kSecond;
// Realtimes within this distance of 1970 leave room for a day and a zone offset either way.
constexpr int64_t kLimit = INT64_MAX - 2 * kDay;

// Rounds toward negative infinity where `/` rounds toward zero, so times before 1970 fall on the
// right day: -1 / kDay is 0, floorDiv(-1, kDay) is -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

// Days since 1970-01-01 of a civil date, and back.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = floorDiv(year, 400);
    const unsigned yearOfEra = unsigned(year - era * 400);
    // March becomes month 0 and February month 11; the unsigned sum wraps back into range when -3
    // is added. (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for April, 61 for
    // May.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + int64_t(dayOfEra) - 719468;
}

void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const int64_t era = floorDiv(days, 146097);
    const unsigned dayOfEra = unsigned(days - era * 146097);
    // Takes out the leap days before dividing by 365: one per 1460 days, given back per 36524, and
    // one for the last day of the 400 years, which would otherwise count as year 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = int64_t(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// The broken-down local time of a UTC second, and its offset from UTC in seconds.
bool localParts(int64_t seconds, std::tm& parts, long& offset)
{
    const std::time_t time = std::time_t(seconds);
    // Fails when the year does not fit std::tm; callers then fall back to UTC.
    if (localtime_r(&time, &parts) == nullptr) {
        return false;
    }
    offset = parts.tm_gmtoff;
    return true;
}

std::string civilText(int64_t localNanoseconds, char separator)
{
    // The floor keeps `within` in 0 to kDay - 1 for negative times too: -1 ns prints as 1969-12-31
    // 23:59:59.999999.
    const int64_t days = floorDiv(localNanoseconds, kDay);
    const int64_t within = localNanoseconds - days * kDay;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    const int64_t second = within / kSecond;
    char text[64];
    // Digits below a microsecond are cut off, not rounded, so a text never shows a later second
    // than its time.
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u%c%02d:%02d:%02d.%06d", static_cast<long long>(year), month,
                  day, separator, int(second / 3600), int(second / 60 % 60), int(second % 60),
                  int(within % kSecond / 1000));
    return text;
}

// The offset from UTC of a local clock reading, found by trying the offsets in force about then.
int64_t utcOfLocal(int64_t localNanoseconds)
{
    const int64_t guess = floorDiv(localNanoseconds, kSecond);
    std::tm parts{};
    long offset = 0;
    // The first round reads the local clock as if it were UTC, the second corrects by the offset
    // found, which matters close to a clock change. With +01:00 in force, 14:00 is looked up at
    // 14:00 and then at 13:00 UTC, and ends as 13:00 UTC. If the first lookup fails, the offset
    // stays 0 and the reading is taken as UTC.
    for (int round = 0; round < 2; ++round) {
        if (!localParts(guess - offset, parts, offset)) {
            break;
        }
    }
    return localNanoseconds - int64_t(offset) * kSecond;
}

// Walks a NUL-terminated text. The NUL is neither a digit nor a character the callers ask for, so
// no step passes the end. A failed call leaves `p` where it was, though `digits` may have changed
// `value`.
struct Cursor {
    const char* p;
    bool digits(int count, int& value)
    {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(p[i]))) {
                return false;
            }
            value = value * 10 + (p[i] - '0');
        }
        p += count;
        return true;
    }
    bool take(char c)
    {
        if (*p != c) {
            return false;
        }
        ++p;
        return true;
    }
};

// hh:mm[:ss[.fraction]] as nanoseconds since midnight.
bool parseClock(Cursor& at, int64_t& nanoseconds)
{
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!at.digits(2, hour) || !at.take(':') || !at.digits(2, minute) || hour > 23 || minute > 59) {
        return false;
    }
    int64_t fraction = 0;
    if (at.take(':')) {
        // 60 is let through for leap seconds and counts as the first second of the next minute.
        if (!at.digits(2, second) || second > 60) {
            return false;
        }
        if (at.take('.') || at.take(',')) {
            int64_t scale = kSecond;
            int count = 0;
            while (std::isdigit(static_cast<unsigned char>(*at.p))) {
                // After nine digits the scale is 1 and further digits are consumed without effect.
                // ".25" adds 2 * 100000000 and 5 * 10000000, which is 250000000 ns.
                if (scale > 1) {
                    scale /= 10;
                    fraction += (*at.p - '0') * scale;
                }
                ++at.p;
                ++count;
            }
            if (count == 0) {
                return false;
            }
        }
    }
    nanoseconds = ((int64_t(hour) * 60 + minute) * 60 + second) * kSecond + fraction;
    return true;
}

// "Z", "+hh:mm", "+hhmm", "+hh" or nothing.
bool parseZone(Cursor& at, bool& zoned, int64_t& offset)
{
    zoned = false;
    offset = 0;
    if (at.take('Z') || at.take('z')) {
        zoned = true;
        return true;
    }
    const char sign = *at.p;
    if (sign != '+' && sign != '-') {
        // No zone is not an error: `zoned` stays false and the caller applies its own. Any other
        // text left here is caught by the caller's check for the end.
        return true;
    }
    ++at.p;
    int hours = 0;
    int minutes = 0;
    if (!at.digits(2, hours)) {
        return false;
    }
    const bool colon = at.take(':');
    // Minutes may be missing only when nothing that looks like them follows: "+01" passes, "+01:"
    // and "+013" fail.
    if ((colon || std::isdigit(static_cast<unsigned char>(*at.p))) && !at.digits(2, minutes)) {
        return false;
    }
    if (hours > 23 || minutes > 59) {
        return false;
    }
    zoned = true;
    // The offset is local minus UTC, so callers subtract it: "-05:30" gives -19800 seconds, in
    // nanoseconds.
    offset = (int64_t(hours) * 60 + minutes) * 60 * kSecond * (sign == '-' ? -1 : 1);
    return true;
}

} // namespace

namespace {

// Reads little-endian whatever the machine's byte order; the caller must have checked that eight
// bytes are there.
uint64_t read64(const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Accepts only the two known lengths, both at least 16 bytes, so whoever passes this check may
// read the counter and the clock without a further test.
bool anchorShaped(const RecordFrame& frame, size_t length)
{
    return frame.type == kTimeAnchorType && !frame.flagged && frame.channel == 0 &&
           (length == kTimeAnchorLength || length == kShortTimeAnchorLength);
}

} // namespace

bool isLibraryAnchor(const RecordView& view, const std::optional<uint64_t>& syncTime)
{
    if (!syncTime || !anchorShaped(view, view.fixedLength)) {
        return false;
    }
    const uint64_t counter = read64(view.fixed);
    // The record's own time is compared with the low 32 bits of the counter, the part that fits
    // its field.
    return counter == *syncTime && view.time == uint32_t(counter);
}

std::optional<TimeAnchor> timeAnchorIn(const RecordFrame& frame, const uint8_t* fixed, size_t length)
{
    // The flag is tested here rather than worked out: the frame must already have been judged,
    // since this function does not see the record before it.
    if (!frame.libraryRecord || !anchorShaped(frame, length)) {
        return std::nullopt;
    }
    TimeAnchor anchor{read64(fixed), int64_t(read64(fixed + 8)), std::nullopt};
    if (length == kTimeAnchorLength) {
        const uint32_t process = uint32_t(fixed[16]) | uint32_t(fixed[17]) << 8 | uint32_t(fixed[18]) << 16 |
                                 uint32_t(fixed[19]) << 24;
        // 0 is no process's id: a library that had not read its own.
        if (process != 0) {
            anchor.process = process;
        }
    }
    return anchor;
}

void noteTimeAnchor(const RecordView& view, Log& log)
{
    const std::optional<TimeAnchor> anchor = timeAnchorIn(view, view.fixed, view.fixedLength);
    if (!anchor) {
        return;
    }
    // The latest anchor serves conversions of counter readings, while the first one stays fixed
    // because it sets the date for bounds given as a time of day.
    log.anchor = anchor;
    if (!log.firstAnchor) {
        log.firstAnchor = anchor;
    }
    // A short anchor or one with id 0 leaves this empty, so a later anchor can still supply the
    // id.
    if (!log.processId) {
        log.processId = anchor->process;
    }
}

std::optional<int64_t> realtimeAt(const TimeAnchor& anchor, uint32_t clockRate, uint64_t fullTime)
{
    if (clockRate == 0) {
        return std::nullopt;
    }
    // Split so that the remainder's product stays in 64 bits; a time beyond 64-bit nanoseconds (a damaged anchor,
    // or a counter far from it) has no time of day.
    const int64_t ticks = int64_t(fullTime - anchor.counter);
    // The unsigned difference cast to signed is negative for times before the anchor, so those
    // convert as well.
    const int64_t rate = int64_t(clockRate);
    int64_t at = 0;
    // At rate 1000, 2500 ticks give 2 s plus 500 * kSecond / 1000 = 0.5 s. The remainder is below
    // 2^32, so its product with kSecond stays under 2^63. For negative ticks both parts are
    // negative and still add up.
    if (__builtin_mul_overflow(ticks / rate, kSecond, &at) ||
        __builtin_add_overflow(at, ticks % rate * kSecond / rate, &at) ||
        __builtin_add_overflow(at, anchor.realtime, &at)) {
        return std::nullopt;
    }
    return at;
}

std::optional<int64_t> Log::realtimeOf(uint64_t fullTime) const
{
    return anchor ? realtimeAt(*anchor, info.clockRate, fullTime) : std::nullopt;
}

std::string timeOfDayText(int64_t nanoseconds, Zone zone)
{
    if (zone == Zone::Utc) {
        return civilText(nanoseconds, ' ');
    }
    std::tm parts{};
    long offset = 0;
    // A time that cannot be shown locally is printed in UTC, recognisable by the missing offset.
    if (!localParts(floorDiv(nanoseconds, kSecond), parts, offset)) {
        return civilText(nanoseconds, ' ');
    }
    int64_t local = 0;
    if (__builtin_add_overflow(nanoseconds, int64_t(offset) * kSecond, &local)) {
        return civilText(nanoseconds, ' ');
    }
    // The sign is split off first so that hours and minutes divide as positive numbers: -19800 s
    // is 330 minutes, printed as "-05:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zoneText[48];
    std::snprintf(zoneText, sizeof zoneText, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return civilText(local, ' ') + zoneText;
}

std::string isoUtcText(int64_t nanoseconds)
{
    return civilText(nanoseconds, 'T') + "Z";
}

bool parseTimeBound(const std::string& text, Zone zone, TimeBound& bound, std::string& error)
{
    bound = TimeBound();
    bound.zone = zone;
    Cursor at{text.c_str()};
    int year = 0;
    int month = 0;
    int day = 0;
    // A dash at index 4 marks a date, and is tested first because a date with a time also contains
    // colons. Otherwise a colon means a time of day, and the rest must be a number of seconds.
    if (text.size() >= 10 && text[4] == '-') {
        if (!at.digits(4, year) || !at.take('-') || !at.digits(2, month) || !at.take('-') || !at.digits(2, day) ||
            month < 1 || month > 12 || day < 1 || day > 31) {
            error = "not a date: expected YYYY-MM-DD";
            return false;
        }
        int64_t clock = 0;
        // The time is optional; a date alone means its midnight.
        if ((at.take('T') || at.take('t') || at.take(' ')) && !parseClock(at, clock)) {
            error = "not a time: expected hh:mm, hh:mm:ss or hh:mm:ss.fraction after the date";
            return false;
        }
        int64_t offset = 0;
        if (!parseZone(at, bound.zoned, offset) || *at.p != '\0') {
            error = "unexpected text after the time: a zone is Z, +hh:mm or -hh:mm";
            return false;
        }
        const int64_t local = daysFromCivil(year, unsigned(month), unsigned(day)) * kDay + clock;
        bound.form = TimeBound::Form::DateTime;
        if (bound.zoned) {
            bound.nanoseconds = local - offset;
        } else {
            bound.nanoseconds = zone == Zone::Utc ? local : utcOfLocal(local);
            // `nanoseconds` is UTC on this path too, so a date and time that parses ends up zoned
            // either way.
            bound.zoned = true;
        }
        return true;
    }
    if (text.find(':') != std::string::npos) {
        // No zone is parsed here, so "14:03Z" is refused by the check for the end.
        if (!parseClock(at, bound.nanoseconds) || *at.p != '\0') {
            error = "not a time of day: expected hh:mm, hh:mm:ss or hh:mm:ss.fraction";
            return false;
        }
        bound.form = TimeBound::Form::TimeOfDay;
        return true;
    }
    char* end = nullptr;
    bound.seconds = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "12x" fails. Empty text needs its own test because
    // strtod stops at its NUL, and comparing the value with itself filters out "nan".
    if (text.empty() || end == nullptr || *end != '\0' || bound.seconds != bound.seconds) {
        error = "expected seconds, a time of day (hh:mm[:ss]) or a date and time (YYYY-MM-DDThh:mm[:ss][Z])";
        return false;
    }
    bound.form = TimeBound::Form::Seconds;
    return true;
}

std::optional<int64_t> realtimeOfBound(const TimeBound& bound, const Log& log)
{
    switch (bound.form) {
    case TimeBound::Form::Seconds:
        return std::nullopt;
    case TimeBound::Form::DateTime:
        return bound.nanoseconds;
    case TimeBound::Form::TimeOfDay:
        break;
    }
    if (!log.firstAnchor) {
        return std::nullopt;
    }
    // Dates far outside the calendar (a damaged anchor) give no bound; the window then holds nothing.
    const int64_t first = log.firstAnchor->realtime;
    // Keeps the additions of an offset and a time of day below from overflowing.
    if (first < -kLimit || first > kLimit) {
        return std::nullopt;
    }
    std::tm parts{};
    long offset = 0;
    if (bound.zone == Zone::Utc || !localParts(floorDiv(first, kSecond), parts, offset)) {
        // Midnight UTC of the first anchor's date plus the time of day; also used when the local
        // time cannot be found.
        return floorDiv(first, kDay) * kDay + bound.nanoseconds;
    }
    // The date is the local one: an anchor at 23:30 UTC with +01:00 belongs to the next day. The
    // offset is then looked up afresh for the bound itself, as it can differ from the anchor's on
    // a day when the clocks change.
    const int64_t localDay = floorDiv(first + int64_t(offset) * kSecond, kDay) * kDay;
    return utcOfLocal(localDay + bound.nanoseconds);
}

} // namespace xdiag_reader
