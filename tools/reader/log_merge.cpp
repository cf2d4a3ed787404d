// The merge keeps one record in hand per log and hands on the earliest. A log of another host needs its first
// anchor before its first record can be placed, and the anchor stands behind the time-sync record that opens the
// log, so the records in front of it are copied out of the window and held; everything after is read in place.
#include "log_merge.h"

#include <algorithm>
#include <cstring>

#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_reader {

namespace {

// How far a log of another host is read ahead for its first anchor; the library writes it second.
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
        if (input.stream->log().anchor) {
            break;
        }
    }
    input.ended = input.held.empty();
}

int64_t LogMerge::key(Input& input) const
{
    const RecordView& view = head(input);
    if (!severalHosts_) {
        return int64_t(view.fullTime);
    }
    const std::optional<int64_t> at = input.stream->log().realtimeOf(view.fullTime);
    return at ? *at : input.lastKey;
}

// A log of the one host takes the anchor of the logs before it, and its first time-sync record counts the records
// lost since the log handed out before it, as one log holding both would.
void LogMerge::acrossSeam(Input& input, RecordView& view)
{
    LogStream& stream = *input.stream;
    const bool firstOfLog = view.isTimeSync() && stream.log().timeSyncCount == 1;
    if (firstOfLog && seam_.last != nullptr && seam_.last != &input) {
        const uint32_t gap = view.channel - seam_.next;
        if (gap != 0 && gap < 0x80000000u) {
            view.lostBefore = gap;
            view.lostFrom = seam_.time;
            stream.addLost(gap);
        }
    }
    if (seam_.anchor) {
        stream.adoptAnchor(*seam_.anchor);
    }
    seam_.last = &input;
    // The stream numbers every record but time-sync records, as the library does.
    seam_.next = view.isTimeSync() ? view.channel : view.type == XDIAG_RECORD_TIMESYNC ? seam_.next : seam_.next + 1;
    seam_.time = view.fullTime;
    seam_.anchor = stream.log().anchor;
}

// Every log's seconds count from one instant: the earliest first record, by counter or by time of day.
void LogMerge::alignOrigins()
{
    if (!severalHosts_) {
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
        if (input.ended) {
            continue;
        }
        const std::optional<int64_t> at = input.stream->log().realtimeOf(head(input).fullTime);
        if (at) {
            start = std::min(start.value_or(INT64_MAX), *at);
        }
    }
    for (size_t i = 0; i < inputs_.size(); ++i) {
        Input& input = inputs_[i];
        const Log& log = input.stream->log();
        if (input.ended) {
            continue;
        }
        if (!log.anchor || log.info.clockRate == 0 || !start) {
            notes_.push_back("log " + std::to_string(i + 1) + " (" + (log.info.hostName.empty() ? "no host name" : log.info.hostName) +
                             ") has no time of day: its records cannot be placed among the other hosts' and come "
                             "first, with times from its own first record");
            continue;
        }
        // The counter reading of this log at the common start; an anchor too far from it to say keeps the log's
        // own origin.
        const int64_t rate = int64_t(log.info.clockRate);
        int64_t before = 0;
        int64_t ticks = 0;
        if (__builtin_sub_overflow(log.anchor->realtime, *start, &before) ||
            __builtin_mul_overflow(before / kSecond, rate, &ticks) ||
            __builtin_add_overflow(ticks, before % kSecond * rate / kSecond, &ticks)) {
            continue;
        }
        input.stream->setOrigin(log.anchor->counter - uint64_t(ticks));
    }
}

PumpResult LogMerge::pump(RecordSink& sink, const PumpOptions& options)
{
    PumpResult result;
    result.opened = true;
    std::vector<std::string> hosts;
    for (Input& input : inputs_) {
        const bool opened = input.stream->open();
        result.opened = result.opened && opened;
        input.ended = !opened;
        hosts.push_back(input.stream->log().info.hostName);
    }
    severalHosts_ = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) { return host != hosts[0]; });
    for (Input& input : inputs_) {
        if (input.ended) {
            continue;
        }
        if (severalHosts_) {
            prime(input);
        } else {
            input.haveLive = input.stream->next(input.live);
            input.ended = !input.haveLive;
        }
    }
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
        if (!severalHosts_) {
            acrossSeam(*next, view);
        }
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
