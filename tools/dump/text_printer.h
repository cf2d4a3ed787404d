// The default output of xdiag-dump: a short header on the log, one line per record, then the totals.
#pragma once

#include <ostream>
#include <string>

#include "log_model.h"
#include "log_pump.h"

namespace xdiag_dump {

// Host, clock, buffer and tasks from the document.
void printHeader(const xdiag_reader::Log& log, std::ostream& out);
// Records counted, their first sequence number and the records lost.
void printTotals(const xdiag_reader::Log& log, std::ostream& out);
// One line: time in seconds from the first record, thread, channel, kind, decoded payload.
std::string recordLine(const xdiag_reader::Log& log, const xdiag_reader::Record& record);
// A collected log: header, records, totals.
void printText(const xdiag_reader::Log& log, std::ostream& out);

// Output mode consumers share this: they buffer their output and write it in large pieces, and flush() hands
// everything on, as --follow does before it waits.
class BufferedSink : public xdiag_reader::RecordSink {
public:
    explicit BufferedSink(std::ostream& out) : out_(out) {}
    void flush();

protected:
    // Appends a line (its newline added) and writes the buffer once it is large.
    void line(const std::string& text);
    std::ostream& out_;

private:
    static constexpr size_t kFlushAt = 1u << 16;
    std::string buffer_;
};

class TextSink : public BufferedSink {
public:
    using BufferedSink::BufferedSink;
    void begin(const xdiag_reader::Log& log) override;
    void record(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
                const xdiag_reader::Record& record) override;
    void end(const xdiag_reader::Log& log) override;
};

} // namespace xdiag_dump
