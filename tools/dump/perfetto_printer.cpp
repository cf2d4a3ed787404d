// Event names are few and fixed (channel and kind, an operation's code, a span's name, a text variable's name),
// so they intern to a byte or two; what varies goes into the arguments. Fields are named by what they hold:
// "text", "id", "first" and "second" of a pair, and a caller's field by its type, read as a signed number when it
// has 1, 2, 4 or 8 bytes (as variables are) and shown in hex otherwise.
#include "perfetto_printer.h"

#include <algorithm>

#include "deferred_format.h"
#include "format.h"
#include "log_query.h"
#include "span_report.h"
#include "text_encoding.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;

namespace {

int64_t signedValue(const std::vector<uint8_t>& bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        value |= uint64_t(bytes[i]) << (8 * i);
    }
    const unsigned bits = unsigned(bytes.size() * 8);
    if (bits < 64 && (value >> (bits - 1)) != 0) {
        value |= ~0ull << bits;
    }
    return int64_t(value);
}

uint32_t wordOf(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

uint64_t objectValue(const std::array<uint32_t, 2>& object)
{
    return uint64_t(object[0]) | uint64_t(object[1]) << 32;
}

} // namespace

uint64_t nanoseconds(const Log& log, uint64_t ticks)
{
    const uint64_t rate = log.info.clockRate;
    if (rate == 0) {
        return ticks;
    }
    // Split so that neither product leaves 64 bits: the remainder is below the rate, which is below 2^32.
    return ticks / rate * 1000000000ull + ticks % rate * 1000000000ull / rate;
}

std::string_view PerfettoSink::keep(std::string text)
{
    texts_.push_back(std::move(text));
    return texts_.back();
}

void PerfettoSink::fieldArgs(const std::vector<Field>& fields)
{
    size_t texts = 0;
    for (const Field& field : fields) {
        if (field.type == XDIAG_FIELD_TEXT) {
            bool cut = false;
            ++texts;
            const std::string_view name = texts == 1 ? std::string_view("text") : keep("text " + std::to_string(texts));
            args_.push_back(TraceArg::string(name, keep(toUtf8(fieldText(field, cut)))));
        } else if (field.type == XDIAG_FIELD_ID && field.data.size() == 4) {
            args_.push_back(TraceArg::unsignedInt("id", wordOf(field.data, 0)));
        } else if (field.type == XDIAG_FIELD_PAIR && field.data.size() == 8) {
            args_.push_back(TraceArg::unsignedInt("first", wordOf(field.data, 4)));
            args_.push_back(TraceArg::unsignedInt("second", wordOf(field.data, 0)));
        } else {
            const size_t size = field.data.size();
            const std::string_view name = keep("0x" + hexWord(field.type).substr(6));
            if (size == 1 || size == 2 || size == 4 || size == 8) {
                args_.push_back(TraceArg::integer(name, signedValue(field.data)));
            } else {
                args_.push_back(TraceArg::string(name, keep(hexBytes(field.data))));
            }
        }
    }
}

// The arguments as what they were in the program: integers, flags, pointers and texts as such, floating values as
// their shortest text, which viewers show as they show numbers.
void PerfettoSink::deferredArgs(const DeferredMessage& message)
{
    args_.push_back(TraceArg::string("format", keep(toUtf8(message.format))));
    args_.push_back(TraceArg::string("site", keep(toUtf8(message.site))));
    for (size_t i = 0; i < message.arguments.size(); ++i) {
        const std::string_view name = keep("arg" + std::to_string(i));
        const ArgumentValue& value = message.arguments[i];
        if (const auto* number = std::get_if<int64_t>(&value)) {
            args_.push_back(TraceArg::integer(name, *number));
        } else if (const auto* natural = std::get_if<uint64_t>(&value)) {
            args_.push_back(TraceArg::unsignedInt(name, *natural));
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            args_.push_back(TraceArg::flag(name, *flag));
        } else if (const auto* character = std::get_if<char>(&value)) {
            args_.push_back(TraceArg::string(name, keep(toUtf8(std::string(1, *character)))));
        } else if (const auto* pointer = std::get_if<Pointer>(&value)) {
            args_.push_back(TraceArg::pointer(name, pointer->address));
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            args_.push_back(TraceArg::string(name, keep(toUtf8(*text))));
        } else {
            args_.push_back(TraceArg::string(name, keep(formatDeferred("{}", {value}).value_or(""))));
        }
    }
}

void PerfettoSink::begin(const Log& log)
{
    // Logs of several hosts' clocks share no counter, so their times count from the instant their seconds count
    // from.
    logs_.push_back(&log);
    relative_ = relative_ || log.placement.clock != logs_.front()->placement.clock;
}

uint64_t PerfettoSink::at(const Log& log, uint64_t ticks) const
{
    if (!relative_) {
        return nanoseconds(log, ticks);
    }
    return ticks > log.originTicks() ? nanoseconds(log, ticks - log.originTicks()) : 0;
}

// The log's process for what follows, declared when first used: each process of the logs read as one is a process
// of its own (logs of one process share it), with the process's id from the log. Then the log's thread names, when
// new, and a clock snapshot at each anchor.
void PerfettoSink::select(const Log& log)
{
    const uint32_t pid = pids_.of(log);
    if (declared_.insert(pid).second) {
        writer_.process(pid, log.info.hostName.empty() ? "xdiag" : toUtf8(log.info.hostName));
    } else {
        writer_.selectProcess(pid);
    }
    const auto [found, first] = seen_.try_emplace(&log);
    Seen& seen = found->second;
    if (first || log.namesChanged != seen.names) {
        seen.names = log.namesChanged;
        for (const auto& [thread, name] : log.info.taskNames) {
            writer_.nameThread(thread, toUtf8(name));
        }
    }
    if (log.anchor && (!seen.anchor || seen.anchor->counter != log.anchor->counter ||
                       seen.anchor->realtime != log.anchor->realtime)) {
        seen.anchor = log.anchor;
        writer_.clockSnapshot(at(log, log.anchor->counter), log.anchor->realtime);
    }
}

// Spans this operation record ends or begins; false when it does neither, and is then an instant.
bool PerfettoSink::spanStep(const Log& log, const RecordView& view, const std::string& channel)
{
    uint32_t code = 0;
    std::optional<std::array<uint32_t, 2>> object;
    const bool hasObject = operationOf(view, code, object) && object;
    if (spans_ == nullptr || !spanRecord(*spans_, view, log.placement.process, step_)) {
        return false;
    }
    if (step_.ended.empty() && step_.begun.empty()) {
        return false;
    }
    // The pair names the code and the match implies the object, so a slice's end carries only the close's fields.
    const TraceArgs fields(args_.begin() + ptrdiff_t(hasObject ? 1 : 0), args_.end());
    const TraceArgs unclosed{TraceArg::flag("unclosed", true)};
    for (const Span& span : step_.ended) {
        writer_.sliceEnd(at(log, span.end), span.thread, span.lane, span.closed ? fields : unclosed);
    }
    for (const Span& span : step_.begun) {
        const std::string_view name = keep(spans_->pairs()[span.pair].label());
        writer_.sliceBegin(at(log, span.begin), span.thread, span.lane, channel, name, args_);
    }
    return true;
}

void PerfettoSink::record(const Log& log, const RecordView& view, const Record& record)
{
    args_.clear();
    texts_.clear();
    sources_.note(log, record.fullTime);
    const auto* sync = std::get_if<TimeSync>(&record.payload);
    // A time-sync record without a loss shows nothing; the log's process is declared by its first record that
    // shows something, the anchor behind it, which names the process's id.
    if (sync != nullptr && sync->lostBefore == 0 && view.lostBefore == 0) {
        return;
    }
    select(log);
    const uint64_t ns = at(log, record.fullTime);
    if (sync != nullptr) {
        if (spans_ != nullptr && view.lostBefore != 0) {
            const TraceArgs cut{TraceArg::flag("cutByLoss", true)};
            for (const Span& span : spans_->lost(log.placement.process, view.lostFrom)) {
                writer_.sliceEnd(at(log, span.end), span.thread, span.lane, cut);
            }
        }
        if (sync->lostBefore != 0) {
            args_.push_back(TraceArg::unsignedInt("sequence", sync->sequence));
            args_.push_back(TraceArg::string("from", keep(secondsText(log.seconds(view.lostFrom)) + " s")));
            args_.push_back(TraceArg::string("to", keep(secondsText(log.seconds(record.fullTime)) + " s")));
            writer_.lost(ns, sync->lostBefore, args_);
        }
        return;
    }
    const std::string channel = toUtf8(log.channelName(record.channel));
    const auto instant = [&](const char* kind) {
        writer_.instant(ns, record.thread, channel, keep(channel + " " + kind), args_);
    };
    if (const auto* message = std::get_if<Message>(&record.payload)) {
        // Named by its own text, which viewers list and search: a message with arguments names its format.
        const std::string_view text = keep(toUtf8(message->text));
        args_.push_back(TraceArg::string("text", text));
        fieldArgs(message->arguments);
        if (text.empty()) {
            instant("message");
        } else {
            writer_.instant(ns, record.thread, channel, text, args_);
        }
    } else if (const auto* operation = std::get_if<Operation>(&record.payload)) {
        if (operation->object) {
            args_.push_back(TraceArg::pointer("object", objectValue(*operation->object)));
        }
        fieldArgs(operation->fields);
        if (!spanStep(log, view, channel)) {
            // Named by its code: a program has few, and the name is what a viewer shows first.
            const std::string kind = "operation " + hexWord(operation->code);
            instant(kind.c_str());
        }
    } else if (const auto* variable = std::get_if<Variable>(&record.payload)) {
        if (variable->number) {
            writer_.threadCounter(ns, record.thread, keep(toUtf8(variable->name)), *variable->number);
        } else if (variable->floating) {
            // Counters here are integers: a floating value is an instant that carries it as its shortest text.
            args_.push_back(TraceArg::string("value", keep(formatDeferred("{}", {*variable->floating}).value_or(""))));
            writer_.instant(ns, record.thread, channel, keep(toUtf8(variable->name)), args_);
        } else {
            // Named by the variable, as its counter would be: the name set is the program's variables.
            fieldArgs({variable->value});
            if (!args_.empty() && args_[0].name == "text") {
                args_[0].name = "value";
            }
            writer_.instant(ns, record.thread, channel, keep(toUtf8(variable->name)), args_);
        }
    } else if (const auto* data = std::get_if<NetworkData>(&record.payload)) {
        if (data->flag) {
            args_.push_back(TraceArg::flag("flag", true)); // record type 0xb8; absent for 0xb9
        }
        // The total only where the data was cut: otherwise the data's own length says it.
        const size_t stored = data->data.data.size();
        const size_t captured = data->data.type == XDIAG_FIELD_TEXT && stored != 0 ? stored - 1 : stored;
        if (data->totalLength != captured) {
            args_.push_back(TraceArg::unsignedInt("total", data->totalLength));
        }
        args_.push_back(TraceArg::unsignedInt("first", data->first));
        args_.push_back(TraceArg::unsignedInt("second", data->second));
        if (data->data.type == XDIAG_FIELD_TEXT) {
            bool cut = false;
            args_.push_back(TraceArg::string("data", keep(toUtf8(fieldText(data->data, cut)))));
        } else {
            args_.push_back(TraceArg::unsignedInt("type", data->data.type));
            args_.push_back(TraceArg::string("data", keep(hexBytes(data->data.data))));
        }
        instant("netdata");
    } else if (const auto* timeline = std::get_if<Timeline>(&record.payload)) {
        const std::string_view name = keep(toUtf8(timeline->name));
        for (const TimelineSample& sample : timeline->samples) {
            writer_.processCounter(at(log, sample.fullTime), name, sample.value);
        }
    } else if (const std::optional<DeferredMessage> deferred = deferredMessage(record)) {
        deferredArgs(*deferred);
        writer_.instant(ns, record.thread, channel, keep(toUtf8(deferred->text)), args_);
    } else if (const std::optional<NamedSpan> span = namedSpanOf(record); span && spanStep(log, view, channel)) {
        return;
    } else if (const auto* raw = std::get_if<Raw>(&record.payload)) {
        const Kind kind = kindOf(view);
        if (kind == Kind::Text) {
            const std::vector<uint8_t> bytes = rawBytes(*raw);
            args_.push_back(TraceArg::string("text", keep(toUtf8(std::string(bytes.begin(), bytes.end() - 1)))));
            instant("text");
        } else if (kind == Kind::Allocation && raw->words.size() == 7 && raw->tail.empty() && raw->fields.empty()) {
            const auto& w = raw->words;
            args_.push_back(TraceArg::unsignedInt("word", w[0]));
            args_.push_back(TraceArg::unsignedInt("first", uint64_t(w[1]) | uint64_t(w[4]) << 32));
            args_.push_back(TraceArg::unsignedInt("second", uint64_t(w[2]) | uint64_t(w[5]) << 32));
            args_.push_back(TraceArg::unsignedInt("third", uint64_t(w[3]) | uint64_t(w[6]) << 32));
            instant("allocation");
        } else {
            // A caller's record, or an allocation record of another layout: its bytes as they are.
            args_.push_back(TraceArg::unsignedInt("type", record.type));
            args_.push_back(TraceArg::string("bytes", keep(hexBytes(rawBytes(*raw)))));
            fieldArgs(raw->fields);
            instant(kind == Kind::Allocation ? "allocation" : "record");
        }
    }
}

void PerfettoSink::end(const Log&)
{
    if (spans_ != nullptr) {
        const TraceArgs unclosed{TraceArg::flag("unclosed", true)};
        for (const SpanEnd& end : sources_.endAll(*spans_)) {
            select(end.log);
            writer_.sliceEnd(at(end.log, end.span.end), end.span.thread, end.span.lane, unclosed);
        }
    }
    // A process with no event still gets its track and name.
    for (const Log* log : logs_) {
        select(*log);
    }
    writer_.flush();
}

} // namespace xdiag_dump
