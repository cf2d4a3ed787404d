// The text output. Columns are padded to fixed widths and widen only for long names, so that logs read as a
// table in a terminal and stay easy to cut apart with standard text tools.
#include "text_printer.h"

#include <cerrno>
#include <string>

#include "deferred_format.h"
#include "format.h"
#include "late_names.h"
#include "log_query.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;

namespace {

// Text that fills or overruns its column still gets one blank, so columns never run together:
// width 12 turns a 3-byte name into 12 bytes and a 12-byte name into 13. The width counts bytes.
std::string padded(const std::string& text, size_t width)
{
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

// Puts a blank before each field, the first included, so it expects something in front of it on
// the line. The raw payload can start with fields and takes that blank out again.
void appendFields(std::string& out, const std::vector<Field>& fields)
{
    for (const Field& field : fields) {
        out += ' ';
        appendField(out, field);
    }
}

// Whether the fixed part of a raw record may be one printable text with its NUL (what
// xdiag_traceRecordWithText writes), from its first and last bytes: most raw records fail there, and only the
// others are copied out to be checked whole.
bool rawMayBeText(const Raw& raw)
{
    // The tail holds the bytes behind the last whole word. From length 2 on, words or tail has
    // content, which the accesses below to the first and last byte rely on.
    const size_t length = raw.words.size() * 4 + raw.tail.size();
    if (length < 2) {
        return false;
    }
    // Words carry their bytes lowest first: 0x00636261 is "abc" and its NUL, so the first byte is
    // the low one, 0x61, and the last is the top one, 0.
    const uint8_t first = raw.words.empty() ? raw.tail[0] : uint8_t(raw.words[0]);
    const uint8_t last = raw.tail.empty() ? uint8_t(raw.words.back() >> 24) : raw.tail.back();
    return last == 0 && (first >= 0x20 || first == '\t');
}

// Visitor for the payload variant, one overload for each form. It holds only references, so it
// must not outlive the call to appendPayload that creates it.
struct PayloadAppender {
    std::string& out;
    const Log& log;
    const RecordFrame& frame;

    void operator()(const TimeSync& sync) const
    {
        out += "seq=";
        appendDecimal(out, uint64_t(sync.sequence));
        if (sync.lostBefore != 0) {
            out += " lost=";
            appendDecimal(out, uint64_t(sync.lostBefore));
        }
    }

    void operator()(const Message& message) const
    {
        appendQuoted(out, message.text);
        // The mark stands outside the quotes, so it can't be taken for part of the message.
        if (message.cut) {
            out += "(cut)";
        }
        appendFields(out, message.arguments);
    }

    void operator()(const Operation& operation) const
    {
        out += "op=";
        appendHexWord(out, operation.code);
        if (operation.object) {
            out += " object=";
            appendHexWord(out, (*operation.object)[0]);
            out += ':';
            appendHexWord(out, (*operation.object)[1]);
        }
        appendFields(out, operation.fields);
    }

    void operator()(const Variable& variable) const
    {
        appendQuoted(out, variable.name);
        out += variable.nameCut ? "(cut)=" : "=";
        // A floating value ends the line here. A number comes next, followed by the field itself
        // unless the number already says everything; with neither, the field stands directly
        // behind the equals sign.
        if (variable.floating) {
            out += formatDeferred("{}", {*variable.floating}).value_or("?");
            return;
        }
        if (variable.number) {
            if (variable.numberUnsigned) {
                appendDecimal(out, uint64_t(*variable.number));
            } else {
                appendDecimal(out, *variable.number);
            }
            if (numberIsWholeValue(variable.value.type)) {
                return;
            }
            out += ' ';
        }
        appendField(out, variable.value);
    }

    void operator()(const NetworkData& data) const
    {
        const bool isText = data.data.type == XDIAG_FIELD_TEXT;
        // A text field's last byte isn't counted, so 6 stored bytes give captured=5. The test for
        // empty data keeps the unsigned subtraction from wrapping.
        const size_t captured = data.data.data.size() - (isText && !data.data.data.empty() ? 1 : 0);
        out += data.flag ? "flag total=" : "total=";
        // The largest 32-bit value is shown as a lower bound, not as an exact total.
        if (data.totalLength == 0xffffffffu) {
            out += ">=4294967295";
        } else {
            appendDecimal(out, uint64_t(data.totalLength));
        }
        out += " captured=";
        appendDecimal(out, uint64_t(captured));
        out += " first=";
        appendHexWord(out, data.first);
        out += " second=";
        appendHexWord(out, data.second);
        out += ' ';
        appendField(out, data.data);
    }

    void operator()(const Timeline& timeline) const
    {
        appendQuoted(out, timeline.name);
        out += " batch=";
        appendDecimal(out, uint64_t(timeline.batch));
        out += " start=";
        // Start and sample times stay in seconds even when the time column shows times of day,
        // because the zone isn't passed down to payloads.
        out += secondsText(log.seconds(timeline.startTime));
        out += " samples=";
        appendDecimal(out, uint64_t(timeline.samples.size()));
        for (const TimelineSample& sample : timeline.samples) {
            out += ' ';
            out += secondsText(log.seconds(sample.fullTime));
            out += ':';
            appendDecimal(out, int64_t(sample.value));
        }
    }

    void operator()(const Raw& raw) const
    {
        // The type is tested first so that other raw records aren't copied for nothing. A record
        // of these types that reads as neither an anchor nor a name falls through to the text and
        // hex forms below.
        if (frame.type == kTimeAnchorType || frame.type == XDIAG_RECORD_NAME) {
            const std::vector<uint8_t> bytes = rawBytes(raw);
            if (const std::optional<TimeAnchor> anchor = timeAnchorIn(frame, bytes.data(), bytes.size())) {
                out += "ticks=";
                appendDecimal(out, anchor->counter);
                out += " utc=";
                out += isoUtcText(anchor->realtime);
                if (anchor->process) {
                    out += " process=";
                    appendDecimal(out, uint64_t(*anchor->process));
                }
                return;
            }
            if (const std::optional<LateName> name = lateNameIn(frame, bytes.data(), bytes.size())) {
                const bool task = name->kind == XDIAG_NAME_TASK_SET || name->kind == XDIAG_NAME_TASK_CLEARED;
                out += task ? "task " : "channel ";
                appendDecimal(out, uint64_t(name->id));
                if (name->kind == XDIAG_NAME_TASK_CLEARED) {
                    out += " cleared";
                } else {
                    out += ' ';
                    appendQuoted(out, name->name);
                }
                return;
            }
        }
        // Only a record without fields may be shown as text, since this branch returns without
        // printing them.
        if (raw.fields.empty() && rawMayBeText(raw)) {
            const std::vector<uint8_t> bytes = rawBytes(raw);
            if (isPrintableText(bytes.data(), bytes.size())) {
                // Leaves out the closing NUL, which rawMayBeText has already found at the end.
                appendQuoted(out, reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
                return;
            }
        }
        // The buffer already holds the line's earlier columns, and often earlier lines, so
        // "nothing written yet" is judged against this position and not against an empty string.
        const size_t start = out.size();
        for (uint32_t word : raw.words) {
            if (out.size() != start) {
                out += ' ';
            }
            appendHexWord(out, word);
        }
        if (!raw.tail.empty()) {
            // The plus sign sets the odd bytes apart from the whole words; it needs a blank in
            // front only when words were written.
            out += out.size() == start ? "+" : " +";
            appendHexBytes(out, raw.tail.data(), raw.tail.size());
        }
        // Must be taken before the fields are appended, as afterwards the size no longer tells
        // whether they came first.
        const bool bare = out.size() == start;
        appendFields(out, raw.fields);
        // With no words or tail in front, the blank that appendFields puts before the first field
        // would start the payload, so that one character is removed.
        if (bare && !raw.fields.empty()) {
            out.erase(start, 1);
        }
    }
};

std::string tasksText(const SystemInfo& info)
{
    if (info.tasks.empty()) {
        return "none";
    }
    std::string text;
    for (const Task& task : info.tasks) {
        text += (text.empty() ? "" : ", ") + printable(task.name) + " (" + std::to_string(task.id) + ")";
    }
    return text;
}

} // namespace

void printHeader(const Log& log, std::ostream& out)
{
    const SystemInfo& info = log.info;
    if (!info.document.is_object()) {
        out << "system info:  none; threads and channels are shown by id, times in counter ticks\n";
    } else {
        out << "host:         " << printable(info.hostName) << "\n";
        out << "version:      " << printable(info.hostVersion) << "\n";
        // A rate of 0 means the rate is unknown, and the header then warns that times are raw
        // counter ticks.
        if (info.clockRate != 0) {
            out << "clock rate:   " << info.clockRate << " ticks/s\n";
        } else {
            out << "clock rate:   unknown; times are in counter ticks\n";
        }
        out << "buffer size:  " << info.bufferSize << " bytes\n";
        out << "tasks:        " << tasksText(info) << "\n";
    }
}

// The caller supplies shown and lost: printText takes them from the collected log, TextSink from
// its own running counts. The other numbers come from the log.
void printTotals(const Log& log, std::ostream& out, uint64_t shown, uint64_t lost)
{
    out << "records:      " << log.recordCount;
    if (log.firstSequence) {
        out << " from #" << *log.firstSequence;
    }
    out << ", " << log.timeSyncCount << " time-sync read; " << shown << " shown\n";
    out << "records lost: " << lost;
    if (lost != 0) {
        out << ", of unknown thread and channel";
    }
    // A log starting at #5 reports "4 records before #5 not in this log", one starting at #2
    // reports "1 record". A first number of 0 or 1 reports nothing, which also keeps the
    // subtraction from wrapping.
    if (log.firstSequence && *log.firstSequence > 1) {
        // Lost before this log, or saved in an earlier one: the log cannot tell.
        const uint32_t before = *log.firstSequence - 1;
        out << " (" << before << (before == 1 ? " record" : " records") << " before #" << *log.firstSequence
            << " not in this log)";
    }
    out << "\n";
}

namespace {

// The thread and channel columns, padded; time-sync records have neither.
std::string threadColumn(const Log& log, const Record& record)
{
    return padded(record.type == XDIAG_RECORD_TIMESYNC ? "-" : printable(log.threadName(record.thread)), 12);
}

std::string channelColumn(const Log& log, const Record& record)
{
    return padded(record.type == XDIAG_RECORD_TIMESYNC ? "-" : printable(log.channelName(record.channel)), 20);
}

std::string timeColumn(const Log& log, const Record& record, std::optional<Zone> zone)
{
    if (!zone) {
        return secondsText(log.seconds(record.fullTime));
    }
    const std::optional<int64_t> at = log.realtimeOf(record.fullTime);
    // A record before the log's first anchor has no time of day: its column stays blank but for a dash.
    return at ? timeOfDayText(*at, *zone) : std::string(zone == Zone::Utc ? 25 : 31, ' ') + "-";
}

// Thread and channel arrive already padded, so that TextSink can reuse them from line to line. The
// text is added behind whatever the buffer holds, without a newline.
void appendLine(std::string& out, const Log& log, const Record& record, const std::string& thread,
                const std::string& channel, std::optional<Zone> zone, bool host)
{
    const size_t start = out.size();
    const std::string time = timeColumn(log, record, zone);
    // Times are right-aligned: one of 8 characters gets 4 blanks. A longer time gets none and
    // pushes the later columns right; the comparison keeps the difference from wrapping.
    out.append(time.size() < 12 ? 12 - time.size() : 0, ' ');
    out += time;
    out += "  ";
    if (host) {
        out += padded(printable(log.info.hostName), 12);
    }
    out += thread;
    out += channel;
    out += padded(kindName(record), 10);
    appendPayload(out, log, record);
    // An empty payload would leave the padding of the kind column at the line's end. The bound at
    // start keeps the trimming away from earlier lines in the same buffer.
    while (out.size() > start && out.back() == ' ') {
        out.pop_back();
    }
}

} // namespace

void appendPayload(std::string& out, const Log& log, const Record& record)
{
    // Deferred messages and named spans are recognised from the whole record, so they are tried
    // before the visitor, which would show them by their stored payload form.
    if (const std::optional<DeferredMessage> deferred = deferredMessage(record)) {
        appendQuoted(out, deferred->text);
        return;
    }
    if (const std::optional<NamedSpan> span = namedSpanOf(record)) {
        appendQuoted(out, span->name);
        // An identity of 0 counts as none and is left out.
        if (span->identity != 0) {
            out += " identity=";
            appendDecimal(out, span->identity);
        }
        return;
    }
    std::visit(PayloadAppender{out, log, record}, record.payload);
}

std::string payloadText(const Log& log, const Record& record)
{
    std::string text;
    appendPayload(text, log, record);
    return text;
}

std::string recordLine(const Log& log, const Record& record, std::optional<Zone> zone)
{
    std::string line;
    // Builds both name columns afresh on each call and never shows the host column; TextSink keeps
    // its columns between records instead.
    appendLine(line, log, record, threadColumn(log, record), channelColumn(log, record), zone, false);
    return line;
}

void printText(const Log& log, std::ostream& out)
{
    printHeader(log, out);
    out << "\n";
    for (const Record& record : log.records) {
        out << recordLine(log, record) << "\n";
    }
    out << "\n";
    printTotals(log, out, log.records.size(), log.lost);
}

std::string& BufferedSink::buffer()
{
    return buffer_;
}

void BufferedSink::line(const std::string& text)
{
    buffer_ += text;
    buffer_ += '\n';
    // Tested after the newline, so a write started here ends with a whole line. A piece may exceed
    // the 65536-byte limit by part of its last line.
    if (buffer_.size() >= kFlushAt) {
        flush();
    }
}

void BufferedSink::flush()
{
    // The buffer is emptied even when the write fails, so that text isn't tried again. The first
    // error is kept, EIO standing in when errno is 0, so a failure always makes stopped() true.
    out_.write(buffer_.data(), std::streamsize(buffer_.size()));
    buffer_.clear();
    // The reason is taken now: any later call may change errno before the exit status is made.
    if (!out_ && writeError_ == 0) {
        writeError_ = errno != 0 ? errno : EIO;
    }
}

void TextSink::begin(const Log& log)
{
    // Logs of one host read as one share one header.
    if (headed_.insert(log.placement.clock).second) {
        // Goes straight to the stream, past the buffer, so lines still pending at this point would
        // come out after the header.
        printHeader(log, out_);
        out_ << "\n";
    }
    // Turns true with the second distinct clock; lines made before that have no host column.
    hosts_ = headed_.size() > 1;
}

void TextSink::record(const Log& log, const RecordView& view, const Record& record)
{
    // Time-sync records that reach this sink count as shown too.
    ++shown_;
    lost_ += view.lostBefore;
    // Each column is made once per thread and channel, and again after a name record, or for another log.
    if (&log != namedBy_ || log.namesChanged != namesSeen_) {
        // The keys are bare ids, and the same id can carry another name in another log or after a
        // name record, so both maps are dropped together.
        threads_.clear();
        channels_.clear();
        namedBy_ = &log;
        namesSeen_ = log.namesChanged;
    }
    const bool sync = record.type == XDIAG_RECORD_TIMESYNC;
    // Under its own thread id, a time-sync record would store "-" as the column of a real thread.
    // The extra key lies above every 32-bit id and so can't collide.
    auto thread = threads_.find(sync ? kNoId : record.thread);
    if (thread == threads_.end()) {
        thread = threads_.emplace(sync ? kNoId : record.thread, threadColumn(log, record)).first;
    }
    auto channel = channels_.find(sync ? kNoId : record.channel);
    if (channel == channels_.end()) {
        channel = channels_.emplace(sync ? kNoId : record.channel, channelColumn(log, record)).first;
    }
    // The line is built directly in the pending buffer; the empty line() call then adds the
    // newline and writes the buffer out if it has grown large.
    appendLine(buffer(), log, record, thread->second, channel->second, zone_, hosts_);
    line({});
}

void TextSink::end(const Log& log)
{
    // The totals bypass the buffer, so the pending lines must go out first or they would follow
    // the totals.
    flush();
    out_ << "\n";
    // The shown and lost counts run over all logs this sink was given, while the records read and
    // the first sequence number are those of the log passed here.
    printTotals(log, out_, shown_, lost_);
}

} // namespace xdiag_dump
