// The merge keeps one record in hand per log and hands on the earliest. A log's clock is told by its first anchor,
// which stands behind the time-sync record that opens the log, so the records in front of it are copied out of
// the window and held; everything after is read in place.
#include "log_merge.h"

#include <algorithm>
#include <cstring>

#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_reader {

namespace {

// How far a log is read ahead for its first anchor; the library writes it second.
constexpr size_t kMaxHeld = 256;
constexpr int64_t kSecond = 1000000000;

size_t padded(size_t length) { return (length + 3) & ~size_t(3); }

} // namespace

LogMerge::LogMerge(std::vector<std::unique_ptr<LogStream>> streams)
{
    for (std::unique_ptr<LogStream>& stream : streams) {
        inputs_.emplace_back();
        inputs_.back().stream = std::move(stream);
    }
}

size_t LogMerge::indexOf(const Log& log) const
{
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (&inputs_[i].stream->log() == &log) {
            return i;
        }
    }
    return 0;
}

const RecordView& LogMerge::head(const Input& input) const
{
    return input.held.empty() ? input.live : input.held.front().view;
}

// Drops the record in hand and takes the next one.
bool LogMerge::advance(Input& input)
{
    if (!input.held.empty()) {
        input.held.pop_front();
        if (!input.held.empty()) {
            return true;
        }
    }
    input.haveLive = input.stream->next(input.live);
    input.ended = !input.haveLive;
    return input.haveLive;
}

void LogMerge::prime(Input& input)
{
    RecordView view;
    while (input.held.size() < kMaxHeld && input.stream->next(view)) {
        Held held;
        const uint8_t* start = view.fixed - 16;
        held.bytes.assign(start, start + view.length);
        held.view = view;
        held.view.fixed = held.bytes.data() + 16;
        held.view.fields = view.flagged ? held.bytes.data() + 16 + padded(view.fixedLength) : nullptr;
        input.held.push_back(std::move(held));
        input.firstAnchor = timeAnchorIn(view, view.fixed, view.fixedLength);
        if (input.firstAnchor) {
            break;
        }
    }
    input.stream->forgetAnchors();
    input.ended = input.held.empty();
}

bool LogMerge::sameClock(const Clock& clock, const Input& input) const
{
    const Log& log = input.stream->log();
    if (log.info.hostName != clock.host || log.info.clockRate != clock.rate) {
        return false;
    }
    if (!clock.identity || !input.firstAnchor || clock.rate == 0) {
        return true;
    }
    // One counter read beside one real-time clock: the two differ by the same amount at both anchors.
    const TimeAnchor& a = *clock.identity;
    const TimeAnchor& b = *input.firstAnchor;
    const __int128 elapsed = (__int128(a.counter) - __int128(b.counter)) * kSecond / clock.rate;
    const __int128 off = __int128(a.realtime) - __int128(b.realtime) - elapsed;
    const __int128 tolerance = kSameClockNanoseconds + (elapsed < 0 ? -elapsed : elapsed) * kDriftPerMillion / 1000000;
    return off <= tolerance && off >= -tolerance;
}

// Each log's clock (hostName, clock rate and agreeing anchors), and its process within the clock (the anchors'
// process id; logs without one share one process of their clock, as one log cut in pieces would).
void LogMerge::place()
{
    for (size_t i = 0; i < inputs_.size(); ++i) {
        Input& input = inputs_[i];
        const Log& log = input.stream->log();
        size_t clock = 0;
        while (clock < clocks_.size() && !sameClock(clocks_[clock], input)) {
            ++clock;
        }
        if (clock == clocks_.size()) {
            for (const Clock& other : clocks_) {
                if (other.host == log.info.hostName && other.rate == log.info.clockRate) {
                    notes_.push_back("log " + std::to_string(i + 1) + " names the host \"" + log.info.hostName +
                                     "\" as an earlier log does, but their counters disagree with their clocks: "
                                     "it is read as another host's");
                    break;
                }
            }
            clocks_.push_back({log.info.hostName, log.info.clockRate, input.firstAnchor, input.firstAnchor, {}});
        } else if (!clocks_[clock].identity) {
            clocks_[clock].identity = clocks_[clock].current = input.firstAnchor;
        }
        input.clock = clock;
        const std::optional<uint32_t> processId = input.firstAnchor ? input.firstAnchor->process : std::nullopt;
        size_t process = 0;
        while (process < seams_.size() &&
               (seams_[process].clock != clock || seams_[process].processId != processId)) {
            ++process;
        }
        if (process == seams_.size()) {
            seams_.push_back({clock, processId, nullptr, 0, 0});
        }
        input.process = process;
        input.stream->setPlacement({uint32_t(clock), uint32_t(process), processId});
    }
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const Input& input = inputs_[i];
        const size_t sharing = size_t(std::count_if(inputs_.begin(), inputs_.end(),
                                                    [&](const Input& other) { return other.clock == input.clock; }));
        if (!input.firstAnchor && sharing > 1) {
            const std::string& host = input.stream->log().info.hostName;
            notes_.push_back("log " + std::to_string(i + 1) + " (" + (host.empty() ? "no host name" : host) +
                             ") has no time-of-day anchor: it is taken for the host of the other logs of that name "
                             "by the name alone");
        }
    }
}

int64_t LogMerge::key(const Input& input) const
{
    const RecordView& view = head(input);
    if (clocks_.size() <= 1) {
        return int64_t(view.fullTime);
    }
    const Clock& clock = clocks_[input.clock];
    const std::optional<int64_t> at =
        clock.current ? realtimeAt(*clock.current, clock.rate, view.fullTime) : std::nullopt;
    return at ? *at : input.lastKey;
}

// A log of one process takes the anchor of its clock's logs before it, and its first time-sync record counts the
// records lost since the process's log handed out before it, as one log holding both would.
void LogMerge::acrossSeam(Input& input, RecordView& view)
{
    LogStream& stream = *input.stream;
    Seam& seam = seams_[input.process];
    const bool firstOfLog = view.isTimeSync() && input.syncsHanded++ == 0;
    if (firstOfLog && seam.last != nullptr && seam.last != &input) {
        const uint32_t gap = view.channel - seam.next;
        if (gap != 0 && gap < 0x80000000u) {
            view.lostBefore = gap;
            view.lostFrom = seam.time;
            stream.addLost(gap);
        }
    }
    Clock& clock = clocks_[input.clock];
    if (clock.last) {
        stream.adoptAnchor(*clock.last);
    }
    seam.last = &input;
    // The stream numbers every record but time-sync records, as the library does.
    seam.next = view.isTimeSync() ? view.channel : view.type == XDIAG_RECORD_TIMESYNC ? seam.next : seam.next + 1;
    seam.time = view.fullTime;
    if (view.libraryRecord) {
        if (const std::optional<TimeAnchor> anchor = timeAnchorIn(view, view.fixed, view.fixedLength)) {
            clock.current = anchor;
        }
    }
    const std::optional<TimeAnchor>& anchor = stream.log().anchor;
    if (anchor && (!clock.last || clock.last->counter != anchor->counter)) {
        clock.last = anchor;
    }
}

// Every log's seconds count from one instant: the earliest first record, by counter or by time of day.
void LogMerge::alignOrigins()
{
    if (clocks_.size() <= 1) {
        std::optional<uint64_t> first;
        for (Input& input : inputs_) {
            if (!input.ended) {
                first = std::min(first.value_or(UINT64_MAX), head(input).fullTime);
            }
        }
        for (Input& input : inputs_) {
            if (first) {
                input.stream->setOrigin(*first);
            }
        }
        return;
    }
    std::optional<int64_t> start;
    for (Input& input : inputs_) {
        const Clock& clock = clocks_[input.clock];
        if (input.ended || !clock.current) {
            continue;
        }
        if (const std::optional<int64_t> at = realtimeAt(*clock.current, clock.rate, head(input).fullTime)) {
            start = std::min(start.value_or(INT64_MAX), *at);
        }
    }
    for (size_t i = 0; i < inputs_.size(); ++i) {
        Input& input = inputs_[i];
        const Log& log = input.stream->log();
        const Clock& clock = clocks_[input.clock];
        if (input.ended) {
            continue;
        }
        if (!clock.current || clock.rate == 0 || !start) {
            notes_.push_back("log " + std::to_string(i + 1) + " (" + (log.info.hostName.empty() ? "no host name" : log.info.hostName) +
                             ") has no time of day: its records cannot be placed among the other hosts' and come "
                             "first, with times from its own first record");
            continue;
        }
        // The counter reading of this clock at the common start; an anchor too far from it to say keeps the log's
        // own origin.
        const int64_t rate = int64_t(clock.rate);
        int64_t before = 0;
        int64_t ticks = 0;
        if (__builtin_sub_overflow(clock.current->realtime, *start, &before) ||
            __builtin_mul_overflow(before / kSecond, rate, &ticks) ||
            __builtin_add_overflow(ticks, before % kSecond * rate / kSecond, &ticks)) {
            continue;
        }
        input.stream->setOrigin(clock.current->counter - uint64_t(ticks));
    }
}

PumpResult LogMerge::pump(RecordSink& sink, const PumpOptions& options)
{
    PumpResult result;
    result.opened = true;
    for (Input& input : inputs_) {
        const bool opened = input.stream->open();
        result.opened = result.opened && opened;
        input.ended = !opened;
        if (opened) {
            prime(input);
        }
    }
    place();
    alignOrigins();
    for (Input& input : inputs_) {
        sink.begin(input.stream->log());
    }
    const Query all;
    const QueryMatcher matcher(options.query != nullptr ? *options.query : all);
    const bool payload = sink.wantsPayload() || matcher.needsPayload();
    Record record;
    size_t first = 0; // the log that holds the earliest record: its numbers and document open the totals
    for (;;) {
        Input* next = nullptr;
        int64_t best = 0;
        for (Input& input : inputs_) {
            if (input.ended) {
                continue;
            }
            const int64_t at = key(input);
            if (next == nullptr || at < best) {
                next = &input;
                best = at;
            }
        }
        if (next == nullptr) {
            break;
        }
        next->lastKey = best;
        if (result.records == 0) {
            first = size_t(next - inputs_.data());
        }
        LogStream& stream = *next->stream;
        RecordView view = head(*next);
        if (!next->held.empty()) {
            stream.takeAnchor(view);
        }
        acrossSeam(*next, view);
        ++result.records;
        if (options.progress && result.records % (1u << 16) == 0) {
            options.progress(stream, result.records);
        }
        if (matcher.pastWindow(stream.log(), view)) {
            // This log is past the window; the others may still have records inside it.
            result.stoppedAtWindow = true;
            next->ended = true;
            continue;
        }
        if (offer(stream, view, matcher, payload, record, sink)) {
            ++result.shown;
        }
        advance(*next);
    }
    const Log& opening = inputs_[first].stream->log();
    Log total;
    total.container = opening.container;
    total.info = opening.info;
    total.firstSequence = opening.firstSequence;
    total.origin = opening.origin;
    total.anchor = opening.anchor;
    total.firstAnchor = opening.firstAnchor;
    total.processId = opening.processId;
    total.placement = opening.placement;
    for (const Input& input : inputs_) {
        const Log& log = input.stream->log();
        total.recordCount += log.recordCount;
        total.timeSyncCount += log.timeSyncCount;
        total.lost += log.lost;
    }
    sink.end(total);
    return result;
}

} // namespace xdiag_reader
