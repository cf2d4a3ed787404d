// The default output of xdiag-dump: a short header on the log, one line per record, then the totals.
#pragma once

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>

#include "log_model.h"
#include "log_pump.h"
#include "time_of_day.h"

namespace xdiag_dump {

// Host, clock, buffer and tasks from the document.
void printHeader(const xdiag_reader::Log& log, std::ostream& out);
// Records read, their first sequence number, the records shown and the records lost among them.
void printTotals(const xdiag_reader::Log& log, std::ostream& out, uint64_t shown, uint64_t lost);
// The decoded payload as a line shows it: `op=0x00000101 id=7`.
std::string payloadText(const xdiag_reader::Log& log, const xdiag_reader::Record& record);
void appendPayload(std::string& out, const xdiag_reader::Log& log, const xdiag_reader::Record& record);
// One line: time in seconds from the first record (or the time of day in `zone`), thread, channel, kind, decoded
// payload.
std::string recordLine(const xdiag_reader::Log& log, const xdiag_reader::Record& record,
                       std::optional<xdiag_reader::Zone> zone = std::nullopt);
// A collected log: header, records, totals.
void printText(const xdiag_reader::Log& log, std::ostream& out);

// Output mode consumers share this: they buffer their output and write it in large pieces, and flush() hands
// everything on, as --follow does before it waits.
class BufferedSink : public xdiag_reader::RecordSink {
public:
    explicit BufferedSink(std::ostream& out) : out_(out) {}
    void flush();
    // The errno of the first write that failed, 0 while none has.
    int writeError() const { return writeError_; }
    bool stopped() const override { return writeError_ != 0; }

protected:
    // Appends a line (its newline added) and writes the buffer once it is large.
    void line(const std::string& text);
    // The pending output, for a consumer that writes a line in place before it calls line({}).
    std::string& buffer();
    std::ostream& out_;

private:
    static constexpr size_t kFlushAt = 1u << 16;
    std::string buffer_;
    int writeError_ = 0;
};

class TextSink : public BufferedSink {
public:
    using BufferedSink::BufferedSink;
    void begin(const xdiag_reader::Log& log) override;
    void record(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
                const xdiag_reader::Record& record) override;
    void end(const xdiag_reader::Log& log) override;
    // Times of day in this zone instead of seconds.
    void setZone(std::optional<xdiag_reader::Zone> zone) { zone_ = zone; }

private:
    std::optional<xdiag_reader::Zone> zone_;
    bool hosts_ = false;             // several hosts' logs read as one: a host column in front of the thread
    std::set<uint32_t> headed_; // clocks (hosts) whose header is out
    const xdiag_reader::Log* namedBy_ = nullptr;
    uint64_t namesSeen_ = 0;
    uint64_t shown_ = 0;
    uint64_t lost_ = 0;
    // The key of the columns of time-sync records, which have no thread or channel. Ids are 32-bit.
    static constexpr uint64_t kNoId = uint64_t(1) << 32;
    std::unordered_map<uint64_t, std::string> threads_;
    std::unordered_map<uint64_t, std::string> channels_;
};

} // namespace xdiag_dump
