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

std::string padded(const std::string& text, size_t width)
{
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

std::string fieldsText(const std::vector<Field>& fields)
{
    std::string text;
    for (const Field& field : fields) {
        text += " " + fieldToText(field);
    }
    return text;
}

struct PayloadText {
    const Log& log;
    const RecordFrame& frame;

    std::string operator()(const TimeSync& sync) const
    {
        std::string text = "seq=" + std::to_string(sync.sequence);
        if (sync.lostBefore != 0) {
            text += " lost=" + std::to_string(sync.lostBefore);
        }
        return text;
    }

    std::string operator()(const Message& message) const
    {
        return quoted(message.text) + (message.cut ? "(cut)" : "") + fieldsText(message.arguments);
    }

    std::string operator()(const Operation& operation) const
    {
        std::string text = "op=" + hexWord(operation.code);
        if (operation.object) {
            text += " object=" + hexWord((*operation.object)[0]) + ":" + hexWord((*operation.object)[1]);
        }
        return text + fieldsText(operation.fields);
    }

    std::string operator()(const Variable& variable) const
    {
        std::string text = quoted(variable.name) + (variable.nameCut ? "(cut)" : "") + "=";
        if (variable.floating) {
            return text + formatDeferred("{}", {*variable.floating}).value_or("?");
        }
        const uint16_t type = variable.value.type;
        if (variable.number && (type == XDIAG_FIELD_ID || (type >= XDIAG_FIELD_SIGNED && type <= XDIAG_FIELD_CHAR))) {
            return text + std::to_string(*variable.number);
        }
        if (variable.number) {
            return text + std::to_string(*variable.number) + " " + fieldToText(variable.value);
        }
        return text + fieldToText(variable.value);
    }

    std::string operator()(const NetworkData& data) const
    {
        const bool isText = data.data.type == XDIAG_FIELD_TEXT;
        const size_t captured = data.data.data.size() - (isText && !data.data.data.empty() ? 1 : 0);
        std::string text = data.flag ? "flag " : "";
        text += "total=" + (data.totalLength == 0xffffffffu ? std::string(">=4294967295")
                                                             : std::to_string(data.totalLength));
        text += " captured=" + std::to_string(captured);
        text += " first=" + hexWord(data.first) + " second=" + hexWord(data.second) + " ";
        return text + fieldToText(data.data);
    }

    std::string operator()(const Timeline& timeline) const
    {
        std::string text = quoted(timeline.name) + " batch=" + std::to_string(timeline.batch) +
                           " start=" + secondsText(log.seconds(timeline.startTime)) +
                           " samples=" + std::to_string(timeline.samples.size());
        for (const TimelineSample& sample : timeline.samples) {
            text += " " + secondsText(log.seconds(sample.fullTime)) + ":" + std::to_string(sample.value);
        }
        return text;
    }

    std::string operator()(const Raw& raw) const
    {
        const std::vector<uint8_t> bytes = rawBytes(raw);
        if (const std::optional<TimeAnchor> anchor = timeAnchorIn(frame, bytes.data(), bytes.size())) {
            return "ticks=" + std::to_string(anchor->counter) + " utc=" + isoUtcText(anchor->realtime) +
                   (anchor->process ? " process=" + std::to_string(*anchor->process) : std::string());
        }
        if (const std::optional<LateName> name = lateNameIn(frame, bytes.data(), bytes.size())) {
            switch (name->kind) {
            case XDIAG_NAME_TASK_SET:
                return "task " + std::to_string(name->id) + " " + quoted(name->name);
            case XDIAG_NAME_TASK_CLEARED:
                return "task " + std::to_string(name->id) + " cleared";
            default:
                return "channel " + std::to_string(name->id) + " " + quoted(name->name);
            }
        }
        // What xdiag_traceRecordWithText writes: a text with its NUL, shown as the text.
        if (raw.fields.empty() && isPrintableText(bytes.data(), bytes.size())) {
            return quoted(std::string(bytes.begin(), bytes.end() - 1));
        }
        std::string text;
        for (uint32_t word : raw.words) {
            text += (text.empty() ? "" : " ") + hexWord(word);
        }
        if (!raw.tail.empty()) {
            text += (text.empty() ? "+" : " +") + hexBytes(raw.tail);
        }
        const std::string fields = fieldsText(raw.fields);
        return text.empty() && !fields.empty() ? fields.substr(1) : text + fields;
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
        if (info.clockRate != 0) {
            out << "clock rate:   " << info.clockRate << " ticks/s\n";
        } else {
            out << "clock rate:   unknown; times are in counter ticks\n";
        }
        out << "buffer size:  " << info.bufferSize << " bytes\n";
        out << "tasks:        " << tasksText(info) << "\n";
    }
}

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

void appendLine(std::string& out, const Log& log, const Record& record, const std::string& thread,
                const std::string& channel, std::optional<Zone> zone, bool host)
{
    const size_t start = out.size();
    const std::string time = timeColumn(log, record, zone);
    out.append(time.size() < 12 ? 12 - time.size() : 0, ' ');
    out += time;
    out += "  ";
    if (host) {
        out += padded(printable(log.info.hostName), 12);
    }
    out += thread;
    out += channel;
    out += padded(kindName(record), 10);
    out += payloadText(log, record);
    while (out.size() > start && out.back() == ' ') {
        out.pop_back();
    }
}

} // namespace

std::string payloadText(const Log& log, const Record& record)
{
    if (const std::optional<DeferredMessage> deferred = deferredMessage(record)) {
        return quoted(deferred->text);
    }
    if (const std::optional<NamedSpan> span = namedSpanOf(record)) {
        return quoted(span->name) + (span->identity != 0 ? " identity=" + std::to_string(span->identity) : "");
    }
    return std::visit(PayloadText{log, record}, record.payload);
}

std::string recordLine(const Log& log, const Record& record, std::optional<Zone> zone)
{
    std::string line;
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
    if (buffer_.size() >= kFlushAt) {
        flush();
    }
}

void BufferedSink::flush()
{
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
        printHeader(log, out_);
        out_ << "\n";
    }
    hosts_ = headed_.size() > 1;
}

void TextSink::record(const Log& log, const RecordView& view, const Record& record)
{
    ++shown_;
    lost_ += view.lostBefore;
    // Each column is made once per thread and channel, and again after a name record, or for another log.
    if (&log != namedBy_ || log.namesChanged != namesSeen_) {
        threads_.clear();
        channels_.clear();
        namedBy_ = &log;
        namesSeen_ = log.namesChanged;
    }
    const bool sync = record.type == XDIAG_RECORD_TIMESYNC;
    auto thread = threads_.find(sync ? kNoId : record.thread);
    if (thread == threads_.end()) {
        thread = threads_.emplace(sync ? kNoId : record.thread, threadColumn(log, record)).first;
    }
    auto channel = channels_.find(sync ? kNoId : record.channel);
    if (channel == channels_.end()) {
        channel = channels_.emplace(sync ? kNoId : record.channel, channelColumn(log, record)).first;
    }
    appendLine(buffer(), log, record, thread->second, channel->second, zone_, hosts_);
    line({});
}

void TextSink::end(const Log& log)
{
    flush();
    out_ << "\n";
    printTotals(log, out_, shown_, lost_);
}

} // namespace xdiag_dump
