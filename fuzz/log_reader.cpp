// Fuzz target: the log reader behind xdiag-dump, fed arbitrary files as a TRC1 log, as raw drained parts with a
// system-information document, and as a recorder file left by a process. Whatever the bytes, the reader returns a
// log whose diagnostics say what it could not read, and every record it returns can be asked for its names and
// time. The streaming reader then reads the same bytes in pieces of a size the input chooses, under a query the
// input chooses, through every output mode (the exports and the statistics with spans), and must find the same
// records as the whole read. A Perfetto trace made from any input must read back without a fault a consumer would
// see. Inputs that hold several TRC1 logs are also read as one, merged, through every output mode and into a
// trimmed log, which must frame cleanly whatever its sources held. --grep must answer for every record as its
// printed payload does.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chrome_printer.h"
#include "grep_matcher.h"
#include "json_printer.h"
#include "log_merge.h"
#include "log_pump.h"
#include "log_reader.h"
#include "perfetto_printer.h"
#include "perfetto_trace.h"
#include "recorder_file.h"
#include "span_report.h"
#include "stats_printer.h"
#include "stream_check.h"
#include "text_printer.h"
#include "trimmed_log.h"

namespace {

void use(const xdiag_reader::Log& log)
{
    double sum = 0;
    for (const xdiag_reader::Record& record : log.records) {
        if (record.offset < log.dataOffset) {
            xdiag_fuzz::fail("a record before the data offset");
        }
        sum += log.seconds(record.fullTime);
        sum += double(log.realtimeOf(record.fullTime).value_or(0));
        sum += double(log.threadName(record.thread).size() + log.channelName(record.channel).size());
    }
    if (log.records.size() < log.recordCount) {
        xdiag_fuzz::fail("more records counted than returned");
    }
    // Keeps the loop from being optimised away.
    if (sum == -1.0) {
        std::puts("");
    }
}

// --grep settles most records without printing them; whatever the bytes, it must answer as the printed payload
// does. The texts asked for are pieces of the record's own printed payload, whole and with a character changed,
// one piece of another record's, and the record's first `id=` with what follows it.
void checkGrep(const xdiag_reader::Log& log)
{
    const size_t count = std::min<size_t>(log.records.size(), 64);
    std::string other;
    for (size_t i = 0; i < count; ++i) {
        const xdiag_reader::Record& record = log.records[i];
        const std::string shown = xdiag_dump::payloadText(log, record);
        std::vector<std::string> texts = {other};
        if (!shown.empty()) {
            const size_t at = size_t(record.offset) % shown.size();
            const std::string piece = shown.substr(at, 1 + size_t(record.time) % 7);
            std::string changed = piece;
            changed.back() = char(changed.back() ^ 1);
            texts.push_back(piece);
            texts.push_back(changed);
            other = piece;
            // An id as printed, which the matcher looks for among the record's ids.
            const size_t id = shown.find("id=");
            if (id != std::string::npos) {
                texts.push_back(shown.substr(id, 4 + size_t(record.time) % 4));
            }
        }
        for (const std::string& text : texts) {
            if (text.empty()) {
                continue;
            }
            for (const bool ignoreCase : {false, true}) {
                std::string folded = shown;
                std::string wanted = text;
                if (ignoreCase) {
                    const auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
                    std::transform(folded.begin(), folded.end(), folded.begin(), lower);
                    std::transform(wanted.begin(), wanted.end(), wanted.begin(), lower);
                }
                const bool holds = folded.find(wanted) != std::string::npos;
                if (xdiag_dump::GrepMatcher(text, ignoreCase, false).matches(log, record) != holds) {
                    xdiag_fuzz::fail("--grep answers otherwise than the printed payload for [" + text + "]");
                }
            }
        }
    }
}

class Pieces : public xdiag_reader::ByteSource {
public:
    Pieces(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
    size_t read(uint8_t* into, size_t size) override
    {
        const size_t count = std::min({size, step_, size_ - at_});
        std::memcpy(into, data_ + at_, count);
        at_ += count;
        return count;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t step_;
    size_t at_ = 0;
};

// Counts what reaches a consumer, and checks that it is what the collecting reader found.
class Checker : public xdiag_reader::RecordSink {
public:
    explicit Checker(const xdiag_reader::Log& whole) : whole_(whole) {}
    void record(const xdiag_reader::Log&, const xdiag_reader::RecordView& view,
                const xdiag_reader::Record& record) override
    {
        if (seen_ >= whole_.records.size() || whole_.records[seen_].offset != record.offset ||
            whole_.records[seen_].size != view.size) {
            xdiag_fuzz::fail("the streaming reader finds another record than the whole read");
        }
        // Resuming behind damage goes forward only: no byte is read as two records.
        if (seen_ != 0 && record.offset < next_) {
            xdiag_fuzz::fail("a record that overlaps the one before it");
        }
        next_ = record.offset + view.length;
        ++seen_;
    }
    size_t seen() const { return seen_; }

private:
    const xdiag_reader::Log& whole_;
    size_t seen_ = 0;
    uint64_t next_ = 0;
};

void stream(const uint8_t* data, size_t size, const xdiag_reader::Log& whole, uint8_t choice,
            const xdiag_reader::StreamOptions& options)
{
    const size_t step = size_t(1) << (choice % 12);
    {
        Pieces source(data, size, step);
        xdiag_reader::LogStream reader(source, options);
        Checker checker(whole);
        xdiag_reader::pump(reader, checker);
        if (checker.seen() != whole.records.size() || reader.log().recordCount != whole.recordCount ||
            reader.log().lost != whole.lost) {
            xdiag_fuzz::fail("the streaming reader reads another log than the whole read");
        }
    }
    xdiag_reader::Query query;
    if (choice & 0x10) {
        query.addKind(choice & 0x20 ? "message" : "text");
    }
    if (choice & 0x40) {
        query.since = 0.001 * (choice & 0x0f);
        query.until = query.since.value() + 1;
    }
    if (choice & 0x80) {
        query.grep = "a";
        query.channels.push_back("#1*");
    }
    std::ostringstream out;
    const int mode = choice % 6;
    // Codes that arbitrary bytes are likely to hold, and one that opens and closes alike.
    xdiag_dump::SpanMatcher spans({{0, 1, ""}, {0x101, 0x102, ""}, {2, 2, ""}});
    Pieces source(data, size, step);
    xdiag_reader::LogStream reader(source, options);
    xdiag_reader::PumpOptions pumpOptions;
    pumpOptions.query = &query;
    if (mode == 0) {
        xdiag_dump::TextSink sink(out);
        xdiag_reader::pump(reader, sink, pumpOptions);
    } else if (mode == 1) {
        xdiag_dump::JsonLinesSink sink(out);
        xdiag_reader::pump(reader, sink, pumpOptions);
    } else if (mode == 2) {
        xdiag_dump::ChromeSink sink(out);
        sink.setSpans(&spans);
        xdiag_reader::pump(reader, sink, pumpOptions);
    } else if (mode == 5) {
        xdiag_dump::PerfettoSink sink(out, &spans);
        xdiag_reader::pump(reader, sink, pumpOptions);
        const xdiag_test::PerfettoTrace trace = xdiag_test::readPerfettoTrace(out.str());
        if (!trace.errors.empty()) {
            xdiag_fuzz::fail("the Perfetto trace does not read back: " + trace.errors.front());
        }
    } else {
        xdiag_dump::StatsSink sink(out, mode == 4);
        xdiag_dump::addSpanStats(sink, spans);
        xdiag_reader::pump(reader, sink, pumpOptions);
    }
}

// The input cut at every later "TRC1" into up to four logs, read as one.
void merged(const uint8_t* data, size_t size, uint8_t choice)
{
    std::vector<size_t> starts = {0};
    for (size_t at = 4; at + 4 <= size && starts.size() < 4; ++at) {
        if (std::memcmp(data + at, "TRC1", 4) == 0) {
            starts.push_back(at);
        }
    }
    if (starts.size() < 2) {
        return;
    }
    starts.push_back(size);
    xdiag_reader::Query query;
    if (choice & 0x40) {
        query.sinceTime = xdiag_reader::TimeBound{xdiag_reader::TimeBound::Form::TimeOfDay, 0, 0, false,
                                                  xdiag_reader::Zone::Utc};
    }
    const int mode = choice % 7;
    std::vector<std::unique_ptr<xdiag_reader::MemorySource>> sources;
    std::vector<std::unique_ptr<xdiag_reader::LogStream>> streams;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        sources.push_back(std::make_unique<xdiag_reader::MemorySource>(data + starts[i], starts[i + 1] - starts[i]));
        streams.push_back(std::make_unique<xdiag_reader::LogStream>(*sources.back()));
    }
    xdiag_reader::LogMerge merge(std::move(streams));
    std::ostringstream out;
    std::unique_ptr<xdiag_reader::RecordSink> sink;
    // Span records pair within each log's process, whatever the logs' thread ids.
    xdiag_dump::SpanMatcher spans({});
    if (mode == 0) {
        sink = std::make_unique<xdiag_dump::TextSink>(out);
    } else if (mode == 1) {
        sink = std::make_unique<xdiag_dump::JsonLinesSink>(out);
    } else if (mode == 2) {
        auto chrome = std::make_unique<xdiag_dump::ChromeSink>(out);
        chrome->setSpans(&spans);
        sink = std::move(chrome);
    } else if (mode == 3) {
        sink = std::make_unique<xdiag_dump::PerfettoSink>(out, &spans);
    } else if (mode == 4) {
        auto stats = std::make_unique<xdiag_dump::StatsSink>(out, true);
        xdiag_dump::addSpanStats(*stats, spans);
        sink = std::move(stats);
    } else {
        sink = std::make_unique<xdiag_dump::TrimmedLogSink>(out, query);
    }
    xdiag_reader::PumpOptions options;
    options.query = mode >= 5 ? nullptr : &query;
    merge.pump(*sink, options);
    sink.reset();
    if (mode == 3) {
        const xdiag_test::PerfettoTrace trace = xdiag_test::readPerfettoTrace(out.str());
        if (!trace.errors.empty()) {
            xdiag_fuzz::fail("the merged Perfetto trace does not read back: " + trace.errors.front());
        }
    }
    if (mode >= 5) {
        const std::string written = out.str();
        const xdiag_reader::Log trimmed =
            xdiag_reader::readLogFile(reinterpret_cast<const uint8_t*>(written.data()), written.size());
        for (const xdiag_reader::Diagnostic& diagnostic : trimmed.diagnostics) {
            if (diagnostic.message.find("decoding stops") != std::string::npos ||
                diagnostic.message.find("ends inside") != std::string::npos) {
                xdiag_fuzz::fail("a trimmed log that does not frame: " + diagnostic.message);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

// Whatever the recovery takes from a recorder file lies inside it.
void check_recovery(const uint8_t* data, size_t size)
{
    const xdiag_reader::RecoveredBuffer recovered = xdiag_reader::recoverBuffer(data, size);
    size_t total = 0;
    for (const xdiag_reader::RecoveredSegment& segment : recovered.segments) {
        if (segment.fileOffset > size || segment.size > size - segment.fileOffset) {
            xdiag_fuzz::fail("a recovered part outside the file");
        }
        total += segment.size;
    }
    if (total != recovered.parts.size()) {
        xdiag_fuzz::fail("recovered parts that are not the segments' bytes");
    }
    if (!recovered.document.empty() && (recovered.documentOffset > size ||
                                        recovered.document.size() > size - recovered.documentOffset)) {
        xdiag_fuzz::fail("a recovered document outside the file");
    }
    use(xdiag_reader::readRecorderFile(data, size));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const xdiag_reader::Log log = xdiag_reader::readLogFile(data, size);
    use(log);
    checkGrep(log);
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
    stream(data, size, log, choice, {});
    merged(data, size, choice);
    check_recovery(data, size);
    // The first byte splits the rest into a document and the parts behind it.
    if (size > 0) {
        const size_t infoSize = size > 1 ? data[0] % size : 0;
        const uint8_t* parts = data + 1 + infoSize;
        const size_t partsSize = size - 1 - infoSize;
        const xdiag_reader::Log raw = xdiag_reader::readRawParts(parts, partsSize, data + 1, infoSize);
        use(raw);
        checkGrep(raw);
        xdiag_reader::StreamOptions options;
        options.container = false;
        options.haveSystemInfo = true;
        options.systemInfo.assign(data + 1, data + 1 + infoSize);
        stream(parts, partsSize, raw, choice, options);
    }
    return 0;
}
