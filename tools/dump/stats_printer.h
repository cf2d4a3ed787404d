// --stats: records, bytes, first and last time and rate per channel, per thread and per kind, every range of lost
// records with its count and time span, and totals; a table, or one JSON object with --json. It reads framing
// only, so it runs at the speed of the record walk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_pump.h"

namespace xdiag_dump {

class StatsSink : public xdiag_reader::RecordSink {
public:
    StatsSink(std::ostream& out, bool json) : out_(out), json_(json) {}
    bool wantsPayload() const override { return false; }
    void begin(const xdiag_reader::Log& log) override;
    void record(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
                const xdiag_reader::Record& record) override;
    // Losses the query does not pass count as losses only, in no channel, thread or kind.
    void loss(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
              const xdiag_reader::Record& record) override;
    void end(const xdiag_reader::Log& log) override;
    // The totals so far, for a log that is still being read (--follow): the table's first lines, or one JSON line.
    void summary(const xdiag_reader::Log& log);

    // Further statistics (spans, say): `observe` sees every record the query passes, `section` adds its table
    // after the others and its members to the JSON object.
    using Observer = std::function<void(const xdiag_reader::Log&, const xdiag_reader::RecordView&)>;
    using Section = std::function<void(std::ostream& table, nlohmann::ordered_json& json)>;
    void addSection(Observer observe, Section section);

    struct Tally {
        uint64_t records = 0;
        uint64_t bytes = 0;
        uint64_t first = 0;
        uint64_t last = 0;
        void add(const xdiag_reader::RecordView& view);
    };
    struct LostRange {
        uint64_t count = 0;
        uint64_t from = 0; // full time of the last record before the gap
        uint64_t to = 0;   // of the time-sync record behind it
        uint32_t sequence = 0;
        std::string host; // several hosts' logs: whose
    };

    struct Row;

    // Logs of several hosts' clocks were begun: times are put on the first log's counter.
    bool severalClocks() const { return byHost_; }
    const std::vector<const xdiag_reader::Log*>& logs() const { return logs_; }
    // Several hosts' logs: the record's time on the first log's counter, through their common seconds.
    uint64_t onFirstClock(const xdiag_reader::Log& log, uint64_t ticks) const;

private:
    // The record's times on the first log's counter when several hosts' clocks are read, else as they are.
    xdiag_reader::RecordView onCommonClock(const xdiag_reader::Log& log, const xdiag_reader::RecordView& source) const;
    // A loss, its times already on the common clock.
    void addLoss(const xdiag_reader::Log& log, const xdiag_reader::RecordView& placed);
    std::vector<Row> channelRows(const xdiag_reader::Log& log) const;
    std::vector<Row> threadRows(const xdiag_reader::Log& log) const;
    std::vector<Row> kindRows() const;
    void table(const xdiag_reader::Log& log);
    void totals(const xdiag_reader::Log& log);
    uint64_t lostCount() const;
    void document(const xdiag_reader::Log& log);

    std::ostream& out_;
    bool json_;
    Tally total_;
    uint64_t timeSyncs_ = 0;
    // By id; with several hosts' logs, by the log's number and the id, named as "host name".
    std::map<uint64_t, Tally> channels_;
    std::map<uint64_t, Tally> threads_;
    std::map<uint64_t, std::string> channelNames_;
    std::map<uint64_t, std::string> threadNames_;
    std::vector<const xdiag_reader::Log*> logs_;
    bool byHost_ = false;
    // The library's kinds by their number, which a record finds without a name; other types by name.
    std::array<Tally, size_t(xdiag_reader::Kind::Other)> knownKinds_{};
    std::map<std::string, Tally> kinds_;
    std::vector<LostRange> lost_;
    std::optional<int64_t> firstRealtime_; // times of day of the first and last record that have one
    std::optional<int64_t> lastRealtime_;
    std::vector<std::pair<Observer, Section>> sections_;
};

// 1234567 as "1,234,567".
std::string grouped(uint64_t value);

} // namespace xdiag_dump
