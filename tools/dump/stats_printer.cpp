// Statistics over the framing of every record the query passes. Rates are records per second between a row's
// first and last record; a row whose records all share one time has none.
#include "stats_printer.h"

#include <algorithm>
#include <cstdio>

#include "format.h"
#include "json_printer.h"
#include "log_query.h"
#include "text_encoding.h"
#include "time_of_day.h"

namespace xdiag_dump {

using namespace xdiag_reader;
using json = nlohmann::ordered_json;

// One line of a table. The tally is not owned: it points into the sink's own counters, so rows are
// built when printing and must not outlive them.
struct StatsSink::Row {
    std::string name;
    const Tally* tally;
    uint32_t id = 0;
};

// byHost_ turns on with the first log whose clock differs from the first log's, and stays on.
// record() builds its keys from it, so logs with different clocks must be begun before any record
// is counted: a key made earlier may have no entry in the name tables that channelRows and
// threadRows read with at().
void StatsSink::begin(const Log& log)
{
    logs_.push_back(&log);
    byHost_ = byHost_ || log.placement.clock != logs_.front()->placement.clock;
}

// Goes through seconds to reach the first log's counter. With a rate of 1000, a record at 1.5 s
// becomes that log's origin plus 1500 ticks, rounded to the nearest. Times at or before zero are
// held at the origin, as a negative value cannot be converted to unsigned. At least one log must
// have been begun.
uint64_t StatsSink::onFirstClock(const Log& log, uint64_t ticks) const
{
    const Log& first = *logs_.front();
    const double at = log.seconds(ticks) * double(first.info.clockRate != 0 ? first.info.clockRate : 1);
    return at > 0 ? first.originTicks() + uint64_t(at + 0.5) : first.originTicks();
}

namespace {

using Row = StatsSink::Row;

std::string secondsOf(const Log& log, uint64_t ticks)
{
    return secondsText(log.seconds(ticks));
}

// Gives null instead of dividing by zero when the first and last record share one time, or when
// there is no clock rate. 500 records over 2 s give 250.
json rateJson(const Log& log, const StatsSink::Tally& tally)
{
    const double span = log.seconds(tally.last) - log.seconds(tally.first);
    return span > 0 && log.info.clockRate != 0 ? json(double(tally.records) / span) : json(nullptr);
}

std::string rateText(const Log& log, const StatsSink::Tally& tally)
{
    const json rate = rateJson(log, tally);
    if (rate.is_null()) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", rate.get<double>());
    return text;
}

std::string right(const std::string& text, size_t width)
{
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// Most records first, equal counts by name. The sort is stable, so rows equal in both, such as two
// threads of one name, keep the order they came in.
std::vector<Row> sorted(std::vector<Row> rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.tally->records != b.tally->records ? a.tally->records > b.tally->records : a.name < b.name;
    });
    return rows;
}

json tallyJson(const Log& log, const std::string& name, const StatsSink::Tally& tally)
{
    return {{"name", toUtf8(name)},       {"records", tally.records},
            {"bytes", tally.bytes},       {"first", log.seconds(tally.first)},
            {"last", log.seconds(tally.last)}, {"rate", rateJson(log, tally)}};
}

} // namespace

// Inserts from the right, so positions still to come do not shift: 1234567 becomes 1234,567 and
// then 1,234,567. Stopping at 3 keeps a comma from landing in front of the first digit.
std::string grouped(uint64_t value)
{
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

// first and last are the times of the first and last record added, not the smallest and largest,
// so records are expected in time order. The test for the first one has to come before the count
// goes up.
void StatsSink::Tally::add(const RecordView& view)
{
    if (records == 0) {
        first = view.fullTime;
    }
    ++records;
    bytes += view.length;
    last = view.fullTime;
}

// `observe` is called for each record and loss as it arrives, `section` when the output is
// written, in the order the sections were added.
void StatsSink::addSection(Observer observe, Section section)
{
    sections_.emplace_back(std::move(observe), std::move(section));
}

void StatsSink::record(const Log& log, const RecordView& source, const Record&)
{
    // Sections get the record with its own log's times. One that needs a common clock converts
    // them itself, as addSpanStats does, and times converted here already would be converted
    // twice.
    for (const auto& section : sections_) {
        section.first(log, source);
    }
    const RecordView view = onCommonClock(log, source);
    // With several hosts the clock number fills the upper half of the key, so equal ids on two
    // hosts get separate rows: clock 2 and thread 7 make 0x200000007. With one host the key is the
    // plain id.
    const uint64_t host = byHost_ ? uint64_t(log.placement.clock) << 32 : 0;
    // Time-sync records have a count of their own and stay out of the totals, the rows and the
    // rates. Records lost before one are still noted.
    if (view.isTimeSync()) {
        ++timeSyncs_;
        if (view.lostBefore != 0) {
            addLoss(log, view);
        }
        return;
    }
    total_.add(view);
    // Uses the time from `source`, because realtimeOf belongs to this log and `view` may already
    // be on another log's clock. value_or keeps the first time found, while the last is replaced
    // each time.
    if (const std::optional<int64_t> at = log.realtimeOf(source.fullTime)) {
        firstRealtime_ = firstRealtime_.value_or(*at);
        lastRealtime_ = at;
    }
    channels_[host | view.channel].add(view);
    threads_[host | view.thread].add(view);
    // The names are stored now, since the rows are later built with a single log, which cannot
    // name another host's channels and threads.
    if (byHost_) {
        channelNames_.try_emplace(host | view.channel, log.info.hostName + " " + log.channelName(view.channel));
        threadNames_.try_emplace(host | view.thread, log.info.hostName + " " + log.threadName(view.thread));
    }
    // Known kinds are counted in an array by number; only the others need a lookup by name.
    const Kind kind = kindOf(view);
    (kind == Kind::Other ? kinds_[kindName(view)] : knownKinds_[size_t(kind)]).add(view);
}

// Notes the gap and shows it to the sections, but adds nothing to the totals, so the record that
// carries it is not counted here.
void StatsSink::loss(const Log& log, const RecordView& view, const Record&)
{
    for (const auto& section : sections_) {
        section.first(log, view);
    }
    addLoss(log, onCommonClock(log, view));
}

RecordView StatsSink::onCommonClock(const Log& log, const RecordView& source) const
{
    RecordView view = source;
    if (byHost_) {
        view.fullTime = onFirstClock(log, source.fullTime);
        view.lostFrom = onFirstClock(log, source.lostFrom);
    }
    return view;
}

// Expects times already put on the common clock. The host stays empty when there is only one,
// which the outputs take as the sign to leave it out.
void StatsSink::addLoss(const Log& log, const RecordView& placed)
{
    lost_.push_back({placed.lostBefore, placed.lostFrom, placed.fullTime, placed.channel,
                     byHost_ ? log.info.hostName : std::string()});
}

// Casting the key to 32 bits drops the clock number and leaves the channel's id, so rows of
// different hosts can show the same id. at() relies on record() having named every key it counted.
std::vector<Row> StatsSink::channelRows(const Log& log) const
{
    std::vector<Row> rows;
    for (const auto& [key, tally] : channels_) {
        rows.push_back({byHost_ ? channelNames_.at(key) : log.channelName(uint32_t(key)), &tally, uint32_t(key)});
    }
    return sorted(std::move(rows));
}

std::vector<Row> StatsSink::threadRows(const Log& log) const
{
    std::vector<Row> rows;
    for (const auto& [key, tally] : threads_) {
        rows.push_back({byHost_ ? threadNames_.at(key) : log.threadName(uint32_t(key)), &tally, uint32_t(key)});
    }
    return sorted(std::move(rows));
}

std::vector<Row> StatsSink::kindRows() const
{
    std::vector<Row> rows;
    for (size_t kind = 0; kind < knownKinds_.size(); ++kind) {
        // The array has a place for every known kind, so those without records are skipped. The
        // kinds in the map exist only because a record was counted.
        if (knownKinds_[kind].records != 0) {
            rows.push_back({kindWord(Kind(kind)), &knownKinds_[kind]});
        }
    }
    for (const auto& [name, tally] : kinds_) {
        rows.push_back({name, &tally});
    }
    return sorted(std::move(rows));
}

void StatsSink::end(const Log& log)
{
    // Several hosts' times were put on the first log's counter, so they are read with its clock.
    const Log& clock = byHost_ ? *logs_.front() : log;
    if (json_) {
        document(clock);
    } else {
        table(clock);
    }
}

uint64_t StatsSink::lostCount() const
{
    uint64_t lost = 0;
    for (const LostRange& range : lost_) {
        lost += range.count;
    }
    return lost;
}

// `log` is the clock the totals are read with. Shared by the full table and the text form of
// summary().
void StatsSink::totals(const Log& log)
{
    out_ << "records:      " << grouped(total_.records) << ", " << grouped(total_.bytes) << " bytes, "
         << grouped(timeSyncs_) << " time-sync\n";
    if (total_.records != 0) {
        out_ << "time:         " << secondsOf(log, total_.first) << " s to " << secondsOf(log, total_.last) << " s, "
             << rateText(log, total_) << " records/s\n";
    }
    // Both ends are set by the same record at first, so testing one is enough to read both.
    if (firstRealtime_) {
        out_ << "time of day:  " << isoUtcText(*firstRealtime_) << " to " << isoUtcText(*lastRealtime_) << "\n";
    }
    const uint64_t lost = lostCount();
    out_ << "records lost: " << grouped(lost) << (lost_.size() == 1 ? " in 1 range" : " in " + grouped(lost_.size()) + " ranges")
         << (lost != 0 ? ", of unknown thread and channel" : "") << "\n";
}

// A short form of the totals that resets nothing, so counting can go on after it. In JSON it is
// one object on one line.
void StatsSink::summary(const Log& log)
{
    if (json_) {
        json line{{"records", total_.records}, {"bytes", total_.bytes}, {"timeSyncRecords", timeSyncs_},
                  {"last", total_.records != 0 ? json(log.seconds(total_.last)) : json(nullptr)},
                  {"lost", lostCount()}};
        out_ << dumpJson(line) << "\n";
    } else {
        totals(log);
        out_ << "\n";
    }
}

void StatsSink::table(const Log& log)
{
    totals(log);
    for (const LostRange& range : lost_) {
        out_ << "  " << (range.host.empty() ? "" : range.host + ": ") << grouped(range.count)
             << (range.count == 1 ? " record" : " records") << " lost between "
             << secondsOf(log, range.from) << " s and " << secondsOf(log, range.to) << " s\n";
    }
    const auto print = [&](const char* title, const std::vector<Row>& rows) {
        size_t width = std::string(title).size();
        for (const Row& row : rows) {
            // The width is measured on the printable form, which is also what gets printed; the
            // raw name may differ in length and would break the columns.
            width = std::max(width, printable(row.name).size());
        }
        out_ << "\n" << title << std::string(width - std::string(title).size(), ' ')
             << "      records        bytes      first s       last s    records/s\n";
        for (const Row& row : rows) {
            const std::string name = printable(row.name);
            out_ << name << std::string(width - name.size(), ' ') << right(grouped(row.tally->records), 13)
                 << right(grouped(row.tally->bytes), 13) << right(secondsOf(log, row.tally->first), 13)
                 << right(secondsOf(log, row.tally->last), 13) << right(rateText(log, *row.tally), 13) << "\n";
        }
    };
    print("channel", channelRows(log));
    print("thread", threadRows(log));
    print("kind", kindRows());
    // A section writes its table and its JSON in one call; here the JSON is thrown away.
    json unused;
    for (const auto& section : sections_) {
        section.second(out_, unused);
    }
}

void StatsSink::document(const Log& log)
{
    json out;
    out["records"] = total_.records;
    out["bytes"] = total_.bytes;
    out["timeSyncRecords"] = timeSyncs_;
    out["first"] = total_.records != 0 ? json(log.seconds(total_.first)) : json(nullptr);
    out["last"] = total_.records != 0 ? json(log.seconds(total_.last)) : json(nullptr);
    out["rate"] = rateJson(log, total_);
    if (firstRealtime_) {
        out["firstUtc"] = isoUtcText(*firstRealtime_);
        out["lastUtc"] = isoUtcText(*lastRealtime_);
    }
    const uint64_t lost = lostCount();
    json ranges = json::array();
    for (const LostRange& range : lost_) {
        json entry = {{"count", range.count}, {"from", log.seconds(range.from)}, {"to", log.seconds(range.to)},
                      {"sequence", range.sequence}};
        if (!range.host.empty()) {
            entry["host"] = toUtf8(range.host);
        }
        ranges.push_back(std::move(entry));
    }
    out["lost"] = {{"records", lost}, {"ranges", std::move(ranges)}};
    const auto rowsJson = [&](const std::vector<Row>& rows, bool withId) {
        json list = json::array();
        for (const Row& row : rows) {
            json entry = tallyJson(log, row.name, *row.tally);
            // Kinds have no number of their own and their id stays 0, so it is written only for
            // channels and threads.
            if (withId) {
                entry["id"] = row.id;
            }
            list.push_back(std::move(entry));
        }
        return list;
    };
    out["channels"] = rowsJson(channelRows(log), true);
    out["threads"] = rowsJson(threadRows(log), true);
    out["kinds"] = rowsJson(kindRows(), false);
    std::ostream discard(nullptr); // the sections' tables have no place in the JSON output
    // Sections run last and add their members to the same object, as printSpanStats does with
    // "spans". A section that used a name set above would replace that value.
    for (const auto& section : sections_) {
        section.second(discard, out);
    }
    out_ << dumpJson(out, 2) << "\n";
}

} // namespace xdiag_dump
