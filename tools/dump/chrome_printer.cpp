// Chrome Trace Event Format. Timestamps are microseconds from the first record; without a clock rate they are raw
// counter ticks, which keeps their order and spacing. The whole log is one process, each thread id one thread.
#include "chrome_printer.h"

#include "format.h"
#include "json_printer.h"
#include "text_encoding.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;
using json = nlohmann::ordered_json;

namespace {

constexpr int kProcess = 1;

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

// The first text field names an operation in the viewer; the code does when there is none.
std::string operationName(const Operation& operation)
{
    for (const Field& field : operation.fields) {
        if (field.type == XDIAG_FIELD_TEXT) {
            bool cut = false;
            const std::string name = fieldText(field, cut);
            if (!name.empty()) {
                return toUtf8(name);
            }
        }
    }
    return "operation " + hexWord(operation.code);
}

struct Events {
    const Log& log;
    json& events;

    json instant(const Record& record, const std::string& name, json args) const
    {
        args["channel"] = toUtf8(log.channelName(record.channel));
        return {{"name", name},
                {"cat", toUtf8(log.channelName(record.channel))},
                {"ph", "i"},
                {"s", "t"},
                {"ts", micros(log, record.fullTime)},
                {"pid", kProcess},
                {"tid", record.thread},
                {"args", std::move(args)}};
    }

    json counter(const std::string& name, uint64_t fullTime, double value) const
    {
        return {{"name", name}, {"ph", "C"}, {"ts", micros(log, fullTime)}, {"pid", kProcess},
                {"args", {{"value", value}}}};
    }

    void add(const Record& record) const
    {
        if (const auto* message = std::get_if<Message>(&record.payload)) {
            json args = json::object();
            if (message->withArguments) {
                args["arguments"] = fieldsArgs(message->arguments);
            }
            events.push_back(instant(record, toUtf8(message->text), std::move(args)));
        } else if (const auto* operation = std::get_if<Operation>(&record.payload)) {
            json args{{"code", hexWord(operation->code)}, {"fields", fieldsArgs(operation->fields)}};
            if (operation->object) {
                args["object"] = hexWord((*operation->object)[0]) + ":" + hexWord((*operation->object)[1]);
            }
            events.push_back(instant(record, operationName(*operation), std::move(args)));
        } else if (const auto* timeline = std::get_if<Timeline>(&record.payload)) {
            for (const TimelineSample& sample : timeline->samples) {
                events.push_back(counter(toUtf8(timeline->name), sample.fullTime, double(sample.value)));
            }
        } else if (const auto* variable = std::get_if<Variable>(&record.payload)) {
            if (variable->number) {
                events.push_back(counter(toUtf8(variable->name), record.fullTime, double(*variable->number)));
            }
        }
    }
};

} // namespace

json chromeTrace(const Log& log)
{
    json events = json::array();
    const std::string process = log.info.hostName.empty() ? "xdiag" : log.info.hostName;
    events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", kProcess}, {"args", {{"name", process}}}});
    for (const auto& [thread, name] : log.info.taskNames) {
        events.push_back({{"name", "thread_name"},
                          {"ph", "M"},
                          {"pid", kProcess},
                          {"tid", thread},
                          {"args", {{"name", name}}}});
    }
    const Events adder{log, events};
    for (const Record& record : log.records) {
        adder.add(record);
    }
    return {{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
}

void printChrome(const Log& log, std::ostream& out)
{
    out << dumpJson(chromeTrace(log)) << "\n";
}

} // namespace xdiag_dump
