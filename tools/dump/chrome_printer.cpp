// Chrome Trace Event Format. Timestamps are microseconds from the first record; without a clock rate they are raw
// counter ticks, which keeps their order and spacing. Each log's host is one process, each thread id one thread.
// Event names are few and fixed (channel and kind), so viewers group them; what varies goes into the arguments.
// Every event carries ts, pid, tid and cat, since some importers reject or mistime events without them.
#include "chrome_printer.h"

#include "deferred_format.h"
#include "format.h"
#include "json_printer.h"
#include "log_query.h"
#include "span_report.h"
#include "text_encoding.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;
using json = nlohmann::ordered_json;

namespace {

double micros(const Log& log, uint64_t fullTime)
{
    const double seconds = log.seconds(fullTime);
    return log.info.clockRate != 0 ? seconds * 1e6 : seconds;
}

json fieldsArgs(const std::vector<Field>& fields)
{
    json out = json::array();
    for (const Field& field : fields) {
        out.push_back(fieldToJson(field));
    }
    return out;
}

json operationArgs(const Operation& operation)
{
    json args{{"code", hexWord(operation.code)}, {"fields", fieldsArgs(operation.fields)}};
    if (operation.object) {
        args["object"] = hexWord((*operation.object)[0]) + ":" + hexWord((*operation.object)[1]);
    }
    return args;
}

json namedSpanArgs(const NamedSpan& span)
{
    return span.identity != 0 ? json{{"identity", span.identity}} : json::object();
}

// Lanes beyond a thread's first are threads of their own in the viewer, numbered above every 32-bit id.
uint64_t laneThread(uint32_t thread, uint32_t lane)
{
    return uint64_t(lane) << 32 | thread;
}

template <typename Thread>
json metadata(const char* name, uint32_t pid, Thread thread, const std::string& value)
{
    return {{"name", name}, {"cat", "__metadata"}, {"ph", "M"}, {"ts", 0},
            {"pid", pid}, {"tid", thread}, {"args", {{"name", value}}}};
}

struct Events {
    const Log& log;
    const Record& record;
    const std::string channel;
    const uint32_t pid;

    json instant(const char* kind, json args) const
    {
        return {{"name", channel + " " + kind}, {"cat", channel}, {"ph", "i"}, {"s", "t"},
                {"ts", micros(log, record.fullTime)}, {"pid", pid}, {"tid", record.thread},
                {"args", std::move(args)}};
    }

    json counter(const std::string& name, uint64_t fullTime, double value) const
    {
        return {{"name", name}, {"cat", channel}, {"ph", "C"}, {"ts", micros(log, fullTime)},
                {"pid", pid}, {"tid", record.thread}, {"args", {{"value", value}}}};
    }

    template <typename Emit>
    void add(const Emit& emit) const
    {
        if (const auto* sync = std::get_if<TimeSync>(&record.payload)) {
            if (sync->lostBefore != 0) {
                emit({{"name", "records lost"}, {"cat", "xdiag"}, {"ph", "i"}, {"s", "p"},
                      {"ts", micros(log, record.fullTime)}, {"pid", pid}, {"tid", 0},
                      {"args", {{"count", sync->lostBefore}, {"sequence", sync->sequence}}}});
            }
        } else if (const auto* message = std::get_if<Message>(&record.payload)) {
            json args{{"text", toUtf8(message->text)}};
            if (message->withArguments) {
                args["arguments"] = fieldsArgs(message->arguments);
            }
            emit(instant("message", std::move(args)));
        } else if (const auto* operation = std::get_if<Operation>(&record.payload)) {
            emit(instant("operation", operationArgs(*operation)));
        } else if (const auto* timeline = std::get_if<Timeline>(&record.payload)) {
            for (const TimelineSample& sample : timeline->samples) {
                emit(counter(toUtf8(timeline->name), sample.fullTime, double(sample.value)));
            }
        } else if (const auto* variable = std::get_if<Variable>(&record.payload)) {
            if (variable->number || variable->floating) {
                const double value = variable->floating      ? *variable->floating
                                 : variable->numberUnsigned ? double(uint64_t(*variable->number))
                                                            : double(*variable->number);
                emit(counter(toUtf8(variable->name), record.fullTime, value));
            } else {
                emit(instant("variable", {{"name", toUtf8(variable->name)}, {"value", fieldToJson(variable->value)}}));
            }
        } else if (const auto* data = std::get_if<NetworkData>(&record.payload)) {
            emit(instant("netdata", {{"flag", data->flag}, {"totalLength", data->totalLength},
                                     {"first", hexWord(data->first)}, {"second", hexWord(data->second)},
                                     {"data", fieldToJson(data->data)}}));
        } else if (const std::optional<DeferredMessage> deferred = deferredMessage(record)) {
            // Named by its text, as the message reads; the arguments keep their types.
            json event = instant("message", {{"format", toUtf8(deferred->format)}, {"site", toUtf8(deferred->site)},
                                             {"arguments", argumentsJson(deferred->arguments)}});
            event["name"] = toUtf8(deferred->text);
            emit(std::move(event));
        } else if (const auto* raw = std::get_if<Raw>(&record.payload)) {
            const std::vector<uint8_t> bytes = rawBytes(*raw);
            if (raw->fields.empty() && isPrintableText(bytes.data(), bytes.size())) {
                emit(instant("text", {{"type", kindName(record)},
                                      {"text", toUtf8(std::string(bytes.begin(), bytes.end() - 1))}}));
                return;
            }
            json args{{"type", kindName(record)}, {"words", raw->words}};
            if (!raw->fields.empty()) {
                args["fields"] = fieldsArgs(raw->fields);
            }
            emit(instant(record.type == 0xc0 ? "allocation" : "record", std::move(args)));
        }
    }
};

} // namespace

void ChromeSink::event(json value)
{
    line((first_ ? "" : ",") + dumpJson(value));
    first_ = false;
    ++events_;
}

void ChromeSink::begin(const Log& log)
{
    if (logs_.empty()) {
        line("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[");
    }
    logs_.push_back(&log);
}

// A span becomes one complete ("X") event on its lane once it ends, with both records' arguments (as "begin" and
// "end"): viewers that tell frames apart by name and arguments then see one frame where a begin and an end event
// would have carried different arguments, and a span's name gathers all its occurrences.
bool ChromeSink::spanEvents(const Log& log, const RecordView& view, const Record& record)
{
    const auto* operation = std::get_if<Operation>(&record.payload);
    const std::optional<NamedSpan> named = namedSpanOf(record);
    if (spans_ == nullptr || (operation == nullptr && !named) ||
        !spanRecord(*spans_, view, log.placement.process, step_)) {
        return false;
    }
    if (step_.ended.empty() && step_.begun.empty()) {
        return false;
    }
    const std::string channel = toUtf8(log.channelName(record.channel));
    const json recordArgs = operation != nullptr ? operationArgs(*operation) : namedSpanArgs(*named);
    for (const Span& span : step_.ended) {
        spanEnd(log, span, channel, span.closed ? recordArgs : json());
    }
    for (const Span& span : step_.begun) {
        const uint64_t thread = laneThread(span.thread, span.lane);
        if (span.lane != 0 && lanesNamed_.insert(thread).second) {
            event(metadata("thread_name", pidOf(log), thread,
                           toUtf8(log.threadName(span.thread)) + " lane " + std::to_string(span.lane)));
        }
        openArgs_[span.id] = recordArgs;
    }
    return true;
}

// `closing` is null for a span that ended without its close record.
void ChromeSink::spanEnd(const Log& log, const Span& span, const std::string& category, json closing)
{
    json args{{"begin", std::move(openArgs_[span.id])}};
    openArgs_.erase(span.id);
    if (span.cut) {
        args["cutByLoss"] = true;
    } else if (closing.is_null()) {
        args["unclosed"] = true;
    } else {
        args["end"] = std::move(closing);
    }
    const double begin = micros(log, span.begin);
    event({{"name", spans_->pairs()[span.pair].label()}, {"cat", category}, {"ph", "X"}, {"ts", begin},
           {"dur", micros(log, span.end) - begin}, {"pid", pidOf(log)}, {"tid", laneThread(span.thread, span.lane)},
           {"args", std::move(args)}});
}

void ChromeSink::record(const Log& log, const RecordView& view, const Record& record)
{
    sources_.note(log, record.fullTime);
    if (spans_ != nullptr && view.lostBefore != 0) {
        for (const Span& span : spans_->lost(log.placement.process, view.lostFrom)) {
            spanEnd(log, span, "span", json());
        }
    }
    // A time-sync record without a loss shows nothing; the log's process is named by its first record that shows
    // something, the anchor behind it, which names the process's id.
    const auto* sync = std::get_if<TimeSync>(&record.payload);
    if ((sync != nullptr && sync->lostBefore == 0) || spanEvents(log, view, record)) {
        return;
    }
    if (log.namesChanged != namesSeen_[&log]) {
        namesSeen_[&log] = log.namesChanged;
        nameThreads(log, pidOf(log));
    }
    const Events events{log, record,
                        record.type == XDIAG_RECORD_TIMESYNC ? std::string() : toUtf8(log.channelName(record.channel)),
                        pidOf(log)};
    events.add([this](json value) { event(std::move(value)); });
}

void ChromeSink::end(const Log&)
{
    if (spans_ != nullptr) {
        for (const SpanEnd& end : sources_.endAll(*spans_)) {
            spanEnd(end.log, end.span, "span", json());
        }
    }
    // Where each host's counter met its real-time clock first, so that a reader can put times of day to the ts.
    json anchors = json::array();
    for (const Log* begun : logs_) {
        const Log& source = *begun;
        // A process with no event still gets its name.
        const uint32_t pid = pidOf(source);
        if (source.firstAnchor) {
            anchors.push_back({{"pid", pid},
                               {"host", toUtf8(source.info.hostName)},
                               {"ts", micros(source, source.firstAnchor->counter)},
                               {"utc", isoUtcText(source.firstAnchor->realtime)},
                               {"realtime", source.firstAnchor->realtime}});
        }
    }
    line("],\"otherData\":" + dumpJson(json{{"timeOfDayAnchors", std::move(anchors)}}) + "}");
    flush();
}

// Each process of the logs read as one is a process of its own (logs of one process share it), with the
// process's id from the log.
uint32_t ChromeSink::pidOf(const Log& log)
{
    const uint32_t pid = pids_.of(log);
    if (processesNamed_.insert(pid).second) {
        event(metadata("process_name", pid, 0, log.info.hostName.empty() ? "xdiag" : toUtf8(log.info.hostName)));
    }
    if (logsNamed_.insert(&log).second) {
        namesSeen_[&log] = log.namesChanged;
        nameThreads(log, pid);
    }
    return pid;
}

// Thread names as the log gives them now, each told once: the document's, then those of name records.
void ChromeSink::nameThreads(const Log& log, uint32_t pid)
{
    for (const auto& [thread, name] : log.info.taskNames) {
        std::string& told = threadNames_[uint64_t(pid) << 32 | thread];
        if (told != name) {
            told = name;
            event(metadata("thread_name", pid, thread, toUtf8(name)));
        }
    }
}

void printChrome(const Log& log, std::ostream& out)
{
    ChromeSink sink(out);
    sink.begin(log);
    RecordView view;
    for (const Record& record : log.records) {
        sink.record(log, view, record);
    }
    sink.end(log);
}

} // namespace xdiag_dump
