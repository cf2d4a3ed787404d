// The JSON outputs. Each record object names its kind and carries the decoded payload under fixed keys, with
// times both in seconds from the first record and in raw counter ticks, so scripts need no second decoder.
#include "json_printer.h"

#include "deferred_format.h"
#include "format.h"
#include "late_names.h"
#include "log_query.h"
#include "text_encoding.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;
using json = nlohmann::ordered_json;

namespace {

json fieldsToJson(const std::vector<Field>& fields)
{
    // Starts as an array so that no fields give [] and not null.
    json out = json::array();
    for (const Field& field : fields) {
        out.push_back(fieldToJson(field));
    }
    return out;
}

// Visitor that adds a payload's own keys to an object that already holds the common ones. The
// object keeps insertion order, so the order of the assignments is the order of the keys in the
// output.
struct PayloadJson {
    const Log& log;
    const RecordFrame& frame;
    json& out;

    void operator()(const TimeSync& sync) const
    {
        out["sequence"] = sync.sequence;
        out["lost"] = sync.lostBefore;
    }

    void operator()(const Message& message) const
    {
        out["text"] = toUtf8(message.text);
        // Written only when true; scripts must read a missing key as false. nameCut and timeKnown
        // likewise appear only in the unusual case.
        if (message.cut) {
            out["cut"] = true;
        }
        // Decided by withArguments and not by the list, so a message with an empty argument list
        // still shows [].
        if (message.withArguments) {
            out["arguments"] = fieldsToJson(message.arguments);
        }
    }

    void operator()(const Operation& operation) const
    {
        out["code"] = operation.code;
        if (operation.object) {
            out["object"] = json::array({(*operation.object)[0], (*operation.object)[1]});
        }
        out["fields"] = fieldsToJson(operation.fields);
    }

    void operator()(const Variable& variable) const
    {
        out["name"] = toUtf8(variable.name);
        if (variable.nameCut) {
            out["nameCut"] = true;
        }
        out["value"] = fieldToJson(variable.value);
        // The conversion keeps large unsigned values from showing as negative: a stored -1 is
        // written as 18446744073709551615.
        if (variable.number && variable.numberUnsigned) {
            out["number"] = uint64_t(*variable.number);
        } else if (variable.number) {
            out["number"] = *variable.number;
        }
        // Comes last because it replaces a number set above under the same key. JSON has no
        // infinity or NaN, and the library writes those as null.
        if (variable.floating) {
            out["number"] = *variable.floating;
        }
    }

    void operator()(const NetworkData& data) const
    {
        out["flag"] = data.flag;
        out["totalLength"] = data.totalLength;
        out["first"] = data.first;
        out["second"] = data.second;
        out["data"] = fieldToJson(data.data);
    }

    void operator()(const Timeline& timeline) const
    {
        out["name"] = toUtf8(timeline.name);
        out["batch"] = timeline.batch;
        out["reserved"] = timeline.reserved;
        out["start"] = log.seconds(timeline.startTime);
        out["startTicks"] = timeline.startTime;
        json samples = json::array();
        for (const TimelineSample& sample : timeline.samples) {
            // The nested braces build an object, since each inner pair begins with a string key.
            samples.push_back(
                {{"time", log.seconds(sample.fullTime)}, {"ticks", sample.fullTime}, {"value", sample.value}});
        }
        out["samples"] = std::move(samples);
    }

    void operator()(const Raw& raw) const
    {
        out["words"] = raw.words;
        const std::vector<uint8_t> bytes = rawBytes(raw);
        // The decoded keys of an anchor or a name are added beside the raw words and do not
        // replace them.
        if (const std::optional<TimeAnchor> anchor = timeAnchorIn(frame, bytes.data(), bytes.size())) {
            out["anchorTicks"] = anchor->counter;
            out["anchorRealtime"] = anchor->realtime;
            out["anchorUtc"] = isoUtcText(anchor->realtime);
            if (anchor->process) {
                out["anchorProcess"] = *anchor->process;
            }
        }
        if (const std::optional<LateName> name = lateNameIn(frame, bytes.data(), bytes.size())) {
            // Any kind other than the two task kinds is reported as a channel, so a new kind needs
            // its own case here.
            out["nameKind"] = name->kind == XDIAG_NAME_TASK_SET       ? "task"
                              : name->kind == XDIAG_NAME_TASK_CLEARED ? "taskCleared"
                                                                      : "channel";
            out["nameId"] = name->id;
            out["name"] = toUtf8(name->name);
        }
        // With fields behind it the fixed part is not offered as text. The last byte is left out,
        // so isPrintableText() must not accept an empty range.
        if (raw.fields.empty() && isPrintableText(bytes.data(), bytes.size())) {
            out["text"] = toUtf8(std::string(bytes.begin(), bytes.end() - 1));
        }
        if (!raw.tail.empty()) {
            out["tail"] = hexBytes(raw.tail);
        }
        if (!raw.fields.empty()) {
            out["fields"] = fieldsToJson(raw.fields);
        }
    }
};

} // namespace

std::string dumpJson(const json& value, int indent)
{
    // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw and end the
    // output. A negative indent gives a single line.
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

bool printInfo(const Log& log, std::ostream& out)
{
    if (!log.info.present) {
        return false;
    }
    // A null document means there is no parsed JSON to indent, so the stored text goes out
    // unchanged.
    if (log.info.document.is_null()) {
        out << log.info.text << "\n";
    } else {
        out << dumpJson(log.info.document, 2) << "\n";
    }
    return true;
}

json recordToJson(const Log& log, const Record& record, bool host)
{
    json out;
    if (host) {
        out["host"] = toUtf8(log.info.hostName);
    }
    out["offset"] = record.offset;
    out["time"] = log.seconds(record.fullTime);
    out["ticks"] = record.fullTime;
    // Both keys are missing when the log cannot relate its counter to real time.
    if (const std::optional<int64_t> at = log.realtimeOf(record.fullTime)) {
        out["utc"] = isoUtcText(*at);
        out["realtime"] = *at;
    }
    out["kind"] = kindName(record);
    out["type"] = record.type;
    // Time sync records get no thread or channel keys.
    if (!std::holds_alternative<TimeSync>(record.payload)) {
        out["thread"] = record.thread;
        out["threadName"] = toUtf8(log.threadName(record.thread));
        out["channel"] = record.channel;
        out["channelName"] = toUtf8(log.channelName(record.channel));
    }
    if (!record.timeKnown) {
        out["timeKnown"] = false;
    }
    // Deferred messages and named spans are tried before the visitor, which would show them as raw
    // words. A record that neither function can decode falls through to it and still appears.
    if (const std::optional<DeferredMessage> deferred = deferredMessage(record)) {
        out["text"] = toUtf8(deferred->text);
        out["format"] = toUtf8(deferred->format);
        out["site"] = toUtf8(deferred->site);
        out["arguments"] = argumentsJson(deferred->arguments);
    } else if (const std::optional<NamedSpan> span = namedSpanOf(record)) {
        out["name"] = toUtf8(span->name);
        out["identity"] = span->identity;
    } else {
        std::visit(PayloadJson{log, record, out}, record.payload);
    }
    return out;
}

void printJsonLines(const Log& log, std::ostream& out)
{
    for (const Record& record : log.records) {
        // Line feeds within texts are escaped by JSON, so each record stays on one line.
        out << dumpJson(recordToJson(log, record)) << "\n";
    }
}

void JsonLinesSink::record(const Log& log, const RecordView&, const Record& record)
{
    // Host names appear once begin() has run for a second log; records passed before that carry
    // none.
    line(dumpJson(recordToJson(log, record, logs_ > 1)));
}

void JsonLinesSink::begin(const Log&)
{
    ++logs_;
}

void JsonLinesSink::end(const Log&)
{
    flush();
}

} // namespace xdiag_dump
