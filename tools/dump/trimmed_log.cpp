// The trimmed log is built part by part in memory and scrambled on from the seed as each part is written, as the
// library's log writer scrambles its drained parts, so memory stays one part whatever the selection.
#include "trimmed_log.h"

#include <cstring>

#include "late_names.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_dump {

using namespace xdiag_reader;

namespace {

// A raw input has no header; its trimmed log gets this seed.
constexpr uint32_t kRawSeed = 0x2545f491u;
// Room kept in front of a record: three time-sync records, an anchor, and the name records of a task name and a
// channel name at their longest.
constexpr size_t kNamesRoom = 3 * 16 + 16 + kTimeAnchorLength + 2 * (16 + 8 + XDIAG_MAX_NAME_LENGTH + 4);

void put32(std::vector<uint8_t>& bytes, uint32_t word)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(uint8_t(word >> (8 * i)));
    }
}

void put64(std::vector<uint8_t>& bytes, uint64_t word)
{
    put32(bytes, uint32_t(word));
    put32(bytes, uint32_t(word >> 32));
}

void pad(std::vector<uint8_t>& bytes)
{
    while (bytes.size() % 4 != 0) {
        bytes.push_back(0);
    }
}

} // namespace

void TrimmedLogSink::begin(const Log& log)
{
    documents_[&log] = {log.info.taskNames, log.info.channelNames};
    if (firstLog_ == nullptr) {
        firstLog_ = &log;
    } else {
        mixed_ = mixed_ || log.placement.clock != firstLog_->placement.clock;
    }
}

// The header and the document of the log that holds the first record written: logs of one host read as one
// make one log, which opens as the earliest of them did.
void TrimmedLogSink::head(const Log& log)
{
    headed_ = true;
    const char* const magic = XDIAG_LOG_MAGIC;
    std::vector<uint8_t> header(magic, magic + std::strlen(magic));
    std::array<uint32_t, 13> words = log.headerWords;
    if (!log.container) {
        words[(XDIAG_LOG_SEED_OFFSET - 4) / 4] = kRawSeed;
    }
    for (uint32_t word : words) {
        put32(header, word);
    }
    out_.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    state_ = words[(XDIAG_LOG_SEED_OFFSET - 4) / 4];
    if (log.info.present) {
        put32(part_, XDIAG_SYSINFO_TAG);
        put32(part_, uint32_t(log.info.text.size() + 1));
        part_.insert(part_.end(), log.info.text.begin(), log.info.text.end());
        part_.push_back(0);
        pad(part_);
        flushPart();
    }
    const Names& names = documents_[&log];
    taskNames_ = names.tasks;
    channelNames_ = names.channels;
}

void TrimmedLogSink::append(const uint8_t* bytes, size_t size)
{
    part_.insert(part_.end(), bytes, bytes + size);
}

void TrimmedLogSink::flushPart()
{
    xdiag_trace_scramble(&state_, part_.data(), part_.data(), part_.size());
    out_.write(reinterpret_cast<const char*>(part_.data()), std::streamsize(part_.size()));
    part_.clear();
    syncEnd_ = SIZE_MAX;
}

void TrimmedLogSink::timeSync(uint64_t time)
{
    sequence_ += lostPending_;
    lostPending_ = 0;
    put32(part_, XDIAG_TIMESYNC_WORD);
    put64(part_, time);
    put32(part_, sequence_);
    upper_ = uint32_t(time >> 32);
    synced_ = true;
    lastTime_ = time;
    syncEnd_ = part_.size();
}

// Readers take an anchor only right behind a time-sync record of its own reading, as the library writes it: at
// the source anchor's reading, or, when something later was written already (a log of the same host read before
// it), re-read at the last time written, which names the same time of day.
void TrimmedLogSink::anchor(const TimeAnchor& source, const Log& log)
{
    TimeAnchor written = source;
    if (source.counter < lastTime_) {
        written.counter = lastTime_;
        written.realtime = log.realtimeOf(lastTime_).value_or(source.realtime);
    }
    if (syncEnd_ != part_.size() || lastTime_ != written.counter) {
        timeSync(written.counter);
    }
    put32(part_, uint32_t(kTimeAnchorType) << 16 | uint32_t(12 + kTimeAnchorLength));
    put32(part_, uint32_t(written.counter));
    put32(part_, 0);
    put32(part_, 0);
    put64(part_, written.counter);
    put64(part_, uint64_t(written.realtime));
    put32(part_, source.process.value_or(0));
    anchored_ = source;
    ++sequence_;
}

void TrimmedLogSink::name(uint32_t kind, uint32_t id, const std::string& text, uint32_t time)
{
    const std::string cut = text.substr(0, XDIAG_MAX_NAME_LENGTH - 1);
    put32(part_, XDIAG_RECORD_NAME << 16 | uint32_t(12 + 8 + cut.size() + 1));
    put32(part_, time);
    put32(part_, 0);
    put32(part_, 0);
    put32(part_, kind);
    put32(part_, id);
    part_.insert(part_.end(), cut.begin(), cut.end());
    part_.push_back(0);
    pad(part_);
    ++sequence_;
}

// Name records for the record's thread and channel where the new log would name them otherwise than the source.
void TrimmedLogSink::names(const Log& log, const RecordView& view)
{
    const auto task = log.info.taskNames.find(view.thread);
    const auto told = taskNames_.find(view.thread);
    if (task != log.info.taskNames.end() && (told == taskNames_.end() || told->second != task->second)) {
        name(XDIAG_NAME_TASK_SET, view.thread, task->second, view.time);
        taskNames_[view.thread] = task->second;
    } else if (task == log.info.taskNames.end() && told != taskNames_.end()) {
        name(XDIAG_NAME_TASK_CLEARED, view.thread, {}, view.time);
        taskNames_.erase(told);
    }
    const auto channel = log.info.channelNames.find(view.channel);
    const auto named = channelNames_.find(view.channel);
    if (channel != log.info.channelNames.end() && (named == channelNames_.end() || named->second != channel->second)) {
        name(XDIAG_NAME_CHANNEL, view.channel, channel->second, view.time);
        channelNames_[view.channel] = channel->second;
    }
}

// A part with room for `bytes`, opened by a time-sync record and the anchor when it is new, and a time-sync record
// whenever the upper counter half moves or the source lost records.
void TrimmedLogSink::room(size_t bytes, uint64_t time, const Log& log)
{
    if (!part_.empty() && part_.size() + bytes > kPartSize) {
        flushPart();
    }
    const bool opening = part_.empty();
    if (opening || !synced_ || lostPending_ != 0 || uint32_t(time >> 32) != upper_) {
        // The first time-sync record stands at the source's first record, so seconds count from where they did.
        const bool first = !started_ && log.origin && *log.origin <= time;
        started_ = true;
        timeSync(first ? *log.origin : time);
        if (uint32_t(time >> 32) != upper_) {
            timeSync(time);
        }
    }
    if (log.anchor && (opening || !anchored_ || anchored_->counter != log.anchor->counter ||
                       anchored_->realtime != log.anchor->realtime)) {
        anchor(*log.anchor, log);
        if (uint32_t(time >> 32) != upper_) {
            timeSync(time);
        }
    }
}

void TrimmedLogSink::record(const Log& log, const RecordView& view, const Record& record)
{
    if (mixed_) {
        return;
    }
    if (view.isTimeSync()) {
        lostPending_ += view.lostBefore;
        return;
    }
    // The library's anchors and names are written anew where the selection needs them; a caller's records of
    // their types are records like any other.
    if (view.libraryRecord || !view.timeKnown) {
        return;
    }
    if (!matcher_.matchesFraming(log, view) || !matcher_.matchesPayload(log, record)) {
        return;
    }
    if (!headed_) {
        head(log);
    }
    room(view.length + kNamesRoom, view.fullTime, log);
    names(log, view);
    append(view.fixed - XDIAG_RECORD_HEADER_SIZE, view.length);
    lastTime_ = view.fullTime;
    ++sequence_;
}

void TrimmedLogSink::end(const Log&)
{
    if (!headed_ && firstLog_ != nullptr && !mixed_) {
        head(*firstLog_);
    }
    flushPart();
    out_.flush();
}

} // namespace xdiag_dump
