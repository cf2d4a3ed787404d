// --write: the records a query selects, written as a TRC1 log of their own. The new log has the source's header
// seed and document, parts that each open with a time-sync record and an anchor, and the names given after the
// header again in front of the first record that needs them, so any reader shows it as it showed the selection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "log_pump.h"
#include "log_query.h"

namespace xdiag_dump {

// Sequence numbers run on from 1 without gaps for the records written, so the records a query left out are not
// claimed lost; where the source lost records, the numbers jump by as many, so its losses stay losses.
class TrimmedLogSink : public xdiag_reader::RecordSink {
public:
    // The pump hands this sink every record: it applies `query` itself, as it must see every time-sync record
    // for the source's losses and every record for the names and anchors.
    TrimmedLogSink(std::ostream& out, const xdiag_reader::Query& query) : out_(out), matcher_(query) {}
    void begin(const xdiag_reader::Log& log) override;
    void record(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
                const xdiag_reader::Record& record) override;
    void end(const xdiag_reader::Log& log) override;
    bool wantsPayload() const override { return matcher_.needsPayload(); }
    // Logs of several hosts were handed in: their counters are not one, so nothing of the second host is written.
    bool mixedHosts() const { return mixed_; }

    // Each part of the new log holds at most this many bytes, unless one record alone is larger.
    static constexpr size_t kPartSize = 64u << 10;

private:
    struct Names {
        std::map<uint32_t, std::string> tasks;
        std::map<uint32_t, std::string> channels;
    };
    void head(const xdiag_reader::Log& log);
    void timeSync(uint64_t time);
    void anchor(const xdiag_reader::TimeAnchor& source, const xdiag_reader::Log& log);
    void name(uint32_t kind, uint32_t id, const std::string& text, uint32_t time);
    void names(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view);
    void room(size_t bytes, uint64_t time, const xdiag_reader::Log& log);
    void append(const uint8_t* bytes, size_t size);
    void flushPart();

    std::ostream& out_;
    xdiag_reader::QueryMatcher matcher_;
    // Each log's names as its document gives them, taken before its records rename anything.
    std::map<const xdiag_reader::Log*, Names> documents_;
    const xdiag_reader::Log* firstLog_ = nullptr;
    bool headed_ = false;
    bool mixed_ = false;
    uint32_t state_ = 0;
    std::vector<uint8_t> part_;
    uint32_t sequence_ = 1;      // of the next record written
    uint32_t lostPending_ = 0;   // source records lost since the last time-sync record written
    bool started_ = false;
    bool synced_ = false;
    uint32_t upper_ = 0;
    uint64_t lastTime_ = 0;   // of the last time-sync record or record written
    size_t syncEnd_ = SIZE_MAX; // where the last time-sync record written ends in part_
    std::optional<xdiag_reader::TimeAnchor> anchored_; // the source anchor written last
    std::map<uint32_t, std::string> taskNames_;        // as the new log names them so far
    std::map<uint32_t, std::string> channelNames_;
};

} // namespace xdiag_dump
