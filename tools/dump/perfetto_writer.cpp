// Field numbers are those of Perfetto's published trace protos (trace.proto, trace_packet.proto,
// track_event.proto, track_descriptor.proto, interned_data.proto, debug_annotation.proto, clock_snapshot.proto).
#include "perfetto_writer.h"

#include <zlib.h>

namespace xdiag_dump {

namespace {

// Trace
constexpr uint32_t kTracePacket = 1;
// TracePacket
constexpr uint32_t kPacketClockSnapshot = 6;
constexpr uint32_t kPacketTimestamp = 8;
constexpr uint32_t kPacketSequenceId = 10;
constexpr uint32_t kPacketTrackEvent = 11;
constexpr uint32_t kPacketInternedData = 12;
constexpr uint32_t kPacketSequenceFlags = 13;
constexpr uint32_t kPacketTimestampClock = 58;
constexpr uint32_t kPacketDefaults = 59;
constexpr uint32_t kPacketCompressed = 50;
constexpr uint32_t kPacketTrackDescriptor = 60;
constexpr uint64_t kIncrementalStateCleared = 1;
constexpr uint64_t kNeedsIncrementalState = 2;
// TracePacketDefaults, TrackEventDefaults
constexpr uint32_t kDefaultsClock = 58;
constexpr uint32_t kDefaultsTrackEvent = 11;
constexpr uint32_t kEventDefaultsTrack = 11;
// ClockSnapshot, ClockSnapshot.Clock
constexpr uint32_t kSnapshotClock = 1;
constexpr uint32_t kClockId = 1;
constexpr uint32_t kClockTimestamp = 2;
constexpr uint32_t kClockIncremental = 3;
constexpr uint64_t kRealtimeClock = 1;
constexpr uint64_t kBootClock = 6;    // the default trace clock: every other clock is resolved against it
constexpr uint64_t kSequenceClock = 64; // the first id of the sequence-scoped range
// TrackDescriptor, ProcessDescriptor, ThreadDescriptor
constexpr uint32_t kTrackUuid = 1;
constexpr uint32_t kTrackName = 2;
constexpr uint32_t kTrackProcess = 3;
constexpr uint32_t kTrackThread = 4;
constexpr uint32_t kTrackParent = 5;
constexpr uint32_t kTrackCounter = 8;
constexpr uint32_t kProcessPid = 1;
constexpr uint32_t kProcessName = 6;
constexpr uint32_t kThreadPid = 1;
constexpr uint32_t kThreadTid = 2;
constexpr uint32_t kThreadName = 5;
// TrackEvent
constexpr uint32_t kEventCategoryIids = 3;
constexpr uint32_t kEventAnnotations = 4;
constexpr uint32_t kEventType = 9;
constexpr uint32_t kEventNameIid = 10;
constexpr uint32_t kEventTrack = 11;
constexpr uint32_t kEventCategories = 22;
constexpr uint32_t kEventName = 23;
constexpr uint32_t kEventCounterValue = 30;
constexpr int kSliceBegin = 1;
constexpr int kSliceEnd = 2;
constexpr int kInstant = 3;
constexpr int kCounter = 4;
// DebugAnnotation
constexpr uint32_t kArgNameIid = 1;
constexpr uint32_t kArgBool = 2;
constexpr uint32_t kArgUint = 3;
constexpr uint32_t kArgInt = 4;
constexpr uint32_t kArgString = 6;
constexpr uint32_t kArgPointer = 7;
constexpr uint32_t kArgName = 10;
constexpr uint32_t kArgStringIid = 17;
// InternedData; every entry is {iid = 1, name or str = 2}
constexpr uint32_t kInternedCategories = 1;
constexpr uint32_t kInternedNames = 2;
constexpr uint32_t kInternedArgNames = 3;
constexpr uint32_t kInternedTexts = 29;
constexpr uint32_t kEntryIid = 1;
constexpr uint32_t kEntryText = 2;

// Sequence 1 carries the descriptors and the trace-wide clock snapshots; newSequence() numbers the
// event sequences from 2.
constexpr uint32_t kDescriptorSequence = 1;
// Packets go out deflated in batches of about this size. A batch stays far below the 512 KiB a compressed packet
// may take: one event packet is under 200 KiB even for the longest record.
constexpr size_t kFlushAt = 128 * 1024;
// The cost of an entry beside its text: the table's node and the string's own overhead.
constexpr size_t kEntryOverhead = 64;

} // namespace

// Uuids start at 1, because 0 stands for "not made yet" in lostTrack_ and otherThreads_ and for
// "no default track" in a Sequence.
PerfettoWriter::PerfettoWriter(std::ostream& out) : out_(out), nextUuid_(1)
{
    processTrack_ = nextUuid_++;
    // With no default track, each event on this sequence names its track, so one sequence can
    // serve the process, lost-records and other-threads tracks.
    shared_ = &newSequence(0);
}

PerfettoWriter::~PerfettoWriter()
{
    flush();
}

void PerfettoWriter::process(uint32_t pid, std::string_view name)
{
    // The first process has the track made with the writer; each further one a track of its own.
    if (!processes_.empty()) {
        // lostTrack_ is the live copy for the current process only. It goes back into the table
        // before the switch, so that selectProcess() can restore it and no second "lost records"
        // track is made.
        processes_[pid_].lost = lostTrack_;
        lostTrack_ = 0;
        processTrack_ = nextUuid_++;
    }
    processes_[pid] = {processTrack_, 0};
    pid_ = pid;
    buffer_.begin(kTracePacket);
    buffer_.varint(kPacketSequenceId, kDescriptorSequence);
    buffer_.begin(kPacketTrackDescriptor);
    buffer_.varint(kTrackUuid, processTrack_);
    buffer_.begin(kTrackProcess);
    buffer_.varint(kProcessPid, pid);
    buffer_.bytes(kProcessName, name);
    buffer_.end();
    buffer_.end();
    buffer_.end();
    ++packets_;
}

void PerfettoWriter::selectProcess(uint32_t pid)
{
    const auto found = processes_.find(pid);
    if (found != processes_.end() && pid != pid_) {
        processes_[pid_].lost = lostTrack_;
        pid_ = pid;
        processTrack_ = found->second.track;
        lostTrack_ = found->second.lost;
    }
}

void PerfettoWriter::nameThread(uint32_t tid, std::string_view name)
{
    // The key holds the current process, so that process must be selected first. thread() reads
    // the name once, when it makes the track; a name given later reaches only lanes made after it.
    threadNames_[threadKey(tid)] = std::string(name);
}

// One clock of a snapshot: its id and reading, and whether its timestamps are deltas.
void PerfettoWriter::snapshotClock(uint64_t id, uint64_t reading, bool incremental)
{
    buffer_.begin(kSnapshotClock);
    buffer_.varint(kClockId, id);
    buffer_.varint(kClockTimestamp, reading);
    if (incremental) {
        buffer_.boolean(kClockIncremental, true);
    }
    buffer_.end();
}

// The two readings stand for one moment, from which readers place all others. With ns 5000 and
// realtime 1000005000, an event at 7000 falls at 1000007000.
void PerfettoWriter::clockSnapshot(uint64_t ns, int64_t realtime)
{
    buffer_.begin(kTracePacket);
    buffer_.varint(kPacketSequenceId, kDescriptorSequence);
    buffer_.begin(kPacketClockSnapshot);
    snapshotClock(kBootClock, ns, false);
    snapshotClock(kRealtimeClock, uint64_t(realtime), false);
    buffer_.end();
    buffer_.end();
    ++packets_;
}

// Sequences sit behind unique_ptr because Thread, Counter, shared_ and current_ hold bare pointers
// to them, which must survive the vector growing.
PerfettoWriter::Sequence& PerfettoWriter::newSequence(uint64_t defaultTrack)
{
    sequences_.push_back(std::make_unique<Sequence>());
    Sequence& sequence = *sequences_.back();
    // The size already includes the new sequence, so the first one gets 1 + 1 = 2 and does not
    // meet the descriptor sequence.
    sequence.id = kDescriptorSequence + uint32_t(sequences_.size());
    sequence.defaultTrack = defaultTrack;
    return sequence;
}

void PerfettoWriter::descriptor(uint64_t ns, uint64_t uuid, uint64_t parent, std::string_view name, bool counter)
{
    buffer_.begin(kTracePacket);
    // No clock is named and this sequence sets no defaults, so the time is read on the trace
    // clock.
    buffer_.varint(kPacketTimestamp, ns);
    buffer_.varint(kPacketSequenceId, kDescriptorSequence);
    buffer_.begin(kPacketTrackDescriptor);
    buffer_.varint(kTrackUuid, uuid);
    buffer_.varint(kTrackParent, parent);
    buffer_.bytes(kTrackName, name);
    if (counter) {
        // An empty message is enough: its presence makes the track a counter track.
        buffer_.begin(kTrackCounter);
        buffer_.end();
    }
    buffer_.end();
    buffer_.end();
    ++packets_;
}

// Finds the thread's entry, or makes it and writes its descriptor, so the descriptor precedes the
// first event on the track. Call it with no packet open, since it may write one of its own.
// References into the unordered_map stay valid when it rehashes, and entries are not removed.
PerfettoWriter::Thread& PerfettoWriter::thread(uint64_t ns, uint32_t tid)
{
    const auto found = threads_.find(threadKey(tid));
    if (found != threads_.end()) {
        return found->second;
    }
    if (threads_.size() >= kMaxThreadTracks) {
        if (otherThreads_ == 0) {
            otherThreads_ = nextUuid_++;
            descriptor(ns, otherThreads_, processTrack_, "other threads", false);
            other_ = Thread{otherThreads_, shared_, {}};
        }
        return other_;
    }
    Thread& thread = threads_[threadKey(tid)];
    thread.track = nextUuid_++;
    thread.sequence = &newSequence(thread.track);
    const auto name = threadNames_.find(threadKey(tid));
    buffer_.begin(kTracePacket);
    buffer_.varint(kPacketTimestamp, ns);
    buffer_.varint(kPacketSequenceId, kDescriptorSequence);
    buffer_.begin(kPacketTrackDescriptor);
    // A thread track belongs to its process by the pid alone, as the format's guide has it; no parent.
    buffer_.varint(kTrackUuid, thread.track);
    buffer_.begin(kTrackThread);
    buffer_.varint(kThreadPid, pid_);
    buffer_.varint(kThreadTid, tid);
    if (name != threadNames_.end()) {
        buffer_.bytes(kThreadName, name->second);
    }
    buffer_.end();
    buffer_.end();
    buffer_.end();
    ++packets_;
    return thread;
}

uint64_t PerfettoWriter::laneTrack(uint64_t ns, uint32_t tid, uint32_t lane)
{
    Thread& owner = thread(ns, tid);
    if (lane == 0) {
        return owner.track;
    }
    // A lane's track is made when the lane is first used, with any below it that are still missing.
    while (owner.lanes.size() < lane) {
        // Lane 3 asked for first makes lanes 1, 2 and 3. For thread 42 without a name they are
        // called "42 lane 1" to "42 lane 3", and the call returns lanes[2].
        const uint64_t uuid = nextUuid_++;
        const auto name = threadNames_.find(threadKey(tid));
        const std::string base = name != threadNames_.end() ? name->second : std::to_string(tid);
        descriptor(ns, uuid, owner.track, base + " lane " + std::to_string(owner.lanes.size() + 1), false);
        owner.lanes.push_back(uuid);
    }
    return owner.lanes[lane - 1];
}

// Every counter gets a sequence of its own whose default track it is: its samples then need no track, and they
// come in their own order, which need not be the order of the records around them. Null past the bound.
PerfettoWriter::Counter* PerfettoWriter::counter(uint64_t ns, uint64_t parent, std::string_view name)
{
    auto key = std::make_pair(parent, std::string(name));
    const auto found = counters_.find(key);
    if (found != counters_.end()) {
        return &found->second;
    }
    if (counters_.size() >= kMaxCounterTracks) {
        return nullptr;
    }
    const uint64_t uuid = nextUuid_++;
    descriptor(ns, uuid, parent, name, true);
    // A map does not move its nodes, so the returned pointer outlasts later insertions.
    return &counters_.emplace(std::move(key), Counter{uuid, &newSequence(uuid)}).first->second;
}

// A sequence's first event is preceded by a packet without an event: it resets the reader's state,
// starts the incremental clock at ns and sets the defaults that later packets rely on. The event's
// own packet then follows with delta 0 and is left open for the caller, to be ended by
// closePacket().
void PerfettoWriter::openPacket(Sequence& sequence, uint64_t ns)
{
    if (!sequence.started) {
        sequence.started = true;
        sequence.clock = ns;
        buffer_.begin(kTracePacket);
        buffer_.varint(kPacketTimestamp, ns);
        buffer_.varint(kPacketTimestampClock, kBootClock);
        buffer_.varint(kPacketSequenceId, sequence.id);
        buffer_.varint(kPacketSequenceFlags, kIncrementalStateCleared | kNeedsIncrementalState);
        buffer_.begin(kPacketClockSnapshot);
        snapshotClock(kBootClock, ns, false);
        snapshotClock(kSequenceClock, ns, true);
        buffer_.end();
        buffer_.begin(kPacketDefaults);
        buffer_.varint(kDefaultsClock, kSequenceClock);
        if (sequence.defaultTrack != 0) {
            buffer_.begin(kDefaultsTrackEvent);
            buffer_.varint(kEventDefaultsTrack, sequence.defaultTrack);
            buffer_.end();
        }
        buffer_.end();
        buffer_.end();
        ++packets_;
    }
    buffer_.begin(kTracePacket);
    // With the clock at 1000, an event at 1500 writes 500 and moves it to 1500. One at 1200 then
    // writes 1200 on the trace clock and leaves 1500 in place, so a next one at 1600 writes 100.
    if (ns >= sequence.clock) {
        buffer_.varint(kPacketTimestamp, ns - sequence.clock);
        sequence.clock = ns;
    } else {
        // The incremental clock only moves forward; an earlier event names the trace clock instead.
        buffer_.varint(kPacketTimestamp, ns);
        buffer_.varint(kPacketTimestampClock, kBootClock);
    }
    buffer_.varint(kPacketSequenceId, sequence.id);
    buffer_.varint(kPacketSequenceFlags, kNeedsIncrementalState);
    // annotation() interns into this sequence, and entries_ must start empty so that the packet
    // defines only ids of its own sequence.
    current_ = &sequence;
    entries_.clear();
}

void PerfettoWriter::closePacket()
{
    // Ids first used by this event are defined in the same packet, after the event, because they
    // are known only once its fields are written.
    if (!entries_.empty()) {
        buffer_.begin(kPacketInternedData);
        for (const NewEntry& entry : entries_) {
            buffer_.begin(entry.table);
            buffer_.varint(kEntryIid, entry.id);
            buffer_.bytes(kEntryText, entry.text);
            buffer_.end();
        }
        buffer_.end();
        entries_.clear();
    }
    buffer_.end();
    ++packets_;
    // The size is checked once the packet is complete, as flush() holds back while a message is
    // open. Descriptors do not check it and wait for the next event or an outside flush().
    if (buffer_.size() >= kFlushAt) {
        flush();
    }
}

// Returns the text's id in this sequence's table, or 0 when the caller has to write the text
// inline. With always unset, a text normally goes inline at first sight, gets its id at the second
// and is found by lookup from the third on.
uint64_t PerfettoWriter::intern(Interner& table, uint32_t field, std::string_view text, bool always)
{
    const auto found = table.ids.find(text);
    if (found != table.ids.end()) {
        return found->second;
    }
    // internedBytes_ spans all sequences and does not fall, so once the bound is reached new texts
    // go inline, while those already in a table keep their ids.
    if ((!always && text.size() > kMaxInternedText) || internedBytes_ + text.size() > kMaxInternedBytes) {
        return 0;
    }
    if (!always) {
        if (table.seen.empty()) {
            table.seen.resize(kSeenSlots);
        }
        const size_t hash = std::hash<std::string_view>()(text);
        // Only the hash is kept. Two texts that share a slot push each other out and may stay
        // inline for longer, which costs bytes but does not change what a reader sees.
        size_t& slot = table.seen[hash % kSeenSlots];
        if (slot != hash) {
            slot = hash;
            return 0;
        }
    }
    internedBytes_ += text.size() + kEntryOverhead;
    const uint64_t id = table.ids.size() + 1;
    // A deque keeps its strings in place as it grows at the end, so the views held by ids and
    // entries_ stay valid. The key must view this stored copy, because the caller's text may be
    // gone after the call.
    table.texts.emplace_back(text);
    table.ids.emplace(table.texts.back(), id);
    entries_.push_back({field, id, table.texts.back()});
    return id;
}

// Runs between openPacket() and closePacket() with the track event open: it adds a nested message
// there and interns into current_.
void PerfettoWriter::annotation(const TraceArg& arg)
{
    buffer_.begin(kEventAnnotations);
    if (const uint64_t id = intern(current_->argNames, kInternedArgNames, arg.name, true)) {
        buffer_.varint(kArgNameIid, id);
    } else {
        buffer_.bytes(kArgName, arg.name);
    }
    switch (arg.kind) {
    // A negative value already sits in bits as its 64-bit pattern, so -1 goes out as the ten-byte
    // varint an int64 field expects.
    case TraceArg::Kind::Int: buffer_.varint(kArgInt, arg.bits); break;
    case TraceArg::Kind::Uint: buffer_.varint(kArgUint, arg.bits); break;
    case TraceArg::Kind::Pointer: buffer_.varint(kArgPointer, arg.bits); break;
    case TraceArg::Kind::Bool: buffer_.varint(kArgBool, arg.bits); break;
    case TraceArg::Kind::Text:
        if (const uint64_t id = intern(current_->texts, kInternedTexts, arg.text, false)) {
            buffer_.varint(kArgStringIid, id);
        } else {
            buffer_.bytes(kArgString, arg.text);
        }
        break;
    }
    buffer_.end();
}

// Writes one whole packet. openPacket() comes first because it clears entries_ and sets current_,
// which the calls below fill and read; closePacket() comes last because it writes out the entries
// they queued.
void PerfettoWriter::event(Sequence& sequence, uint64_t ns, uint64_t track, int type, std::string_view category,
                           std::string_view name, const TraceArgs& args, const int64_t* counter)
{
    openPacket(sequence, ns);
    buffer_.begin(kPacketTrackEvent);
    buffer_.varint(kEventType, uint64_t(type));
    if (track != sequence.defaultTrack) {
        buffer_.varint(kEventTrack, track);
    }
    if (!category.empty()) {
        if (const uint64_t id = intern(sequence.categories, kInternedCategories, category, true)) {
            buffer_.varint(kEventCategoryIids, id);
        } else {
            buffer_.bytes(kEventCategories, category);
        }
    }
    if (!name.empty()) {
        if (const uint64_t id = intern(sequence.names, kInternedNames, name, true)) {
            buffer_.varint(kEventNameIid, id);
        } else {
            buffer_.bytes(kEventName, name);
        }
    }
    if (counter != nullptr) {
        buffer_.int64(kEventCounterValue, *counter);
    }
    for (const TraceArg& arg : args) {
        annotation(arg);
    }
    buffer_.end();
    closePacket();
}

void PerfettoWriter::instant(uint64_t ns, uint32_t tid, std::string_view category, std::string_view name,
                             const TraceArgs& args)
{
    Thread& owner = thread(ns, tid);
    // otherThreads_ is 0 until that track exists, and no track has uuid 0, so until then the test
    // fails for every thread.
    if (owner.track == otherThreads_) {
        TraceArgs withThread = args;
        withThread.push_back(TraceArg::unsignedInt("thread", tid));
        event(*owner.sequence, ns, owner.track, kInstant, category, name, withThread, nullptr);
        return;
    }
    event(*owner.sequence, ns, owner.track, kInstant, category, name, args, nullptr);
}

void PerfettoWriter::sliceBegin(uint64_t ns, uint32_t tid, uint32_t lane, std::string_view category,
                                std::string_view name, const TraceArgs& args)
{
    if (thread(ns, tid).track == otherThreads_) {
        // Threads that share a track cannot share its slices: their ends would close each other's.
        TraceArgs marked = args;
        marked.push_back(TraceArg::string("slice", "begin"));
        instant(ns, tid, category, name, marked);
        return;
    }
    // laneTrack() may write descriptors, so it must finish before event() opens its packet.
    const uint64_t track = laneTrack(ns, tid, lane);
    event(*thread(ns, tid).sequence, ns, track, kSliceBegin, category, name, args, nullptr);
}

void PerfettoWriter::sliceEnd(uint64_t ns, uint32_t tid, uint32_t lane, const TraceArgs& args)
{
    if (thread(ns, tid).track == otherThreads_) {
        TraceArgs marked = args;
        marked.push_back(TraceArg::string("slice", "end"));
        instant(ns, tid, {}, "slice end", marked);
        return;
    }
    // An end carries no name: it closes the innermost open slice on its track, so the lane must be
    // the one given to sliceBegin().
    const uint64_t track = laneTrack(ns, tid, lane);
    event(*thread(ns, tid).sequence, ns, track, kSliceEnd, {}, {}, args, nullptr);
}

void PerfettoWriter::threadCounter(uint64_t ns, uint32_t tid, std::string_view name, int64_t value)
{
    Thread& owner = thread(ns, tid);
    // Counters are keyed by parent track and name, so threads on the shared track would blend
    // their same-named counters into one; they get instants instead.
    Counter* track = owner.track == otherThreads_ ? nullptr : counter(ns, owner.track, name);
    if (track == nullptr) {
        instant(ns, tid, {}, name, {TraceArg::integer("value", value)});
        return;
    }
    event(*track->sequence, ns, track->track, kCounter, {}, {}, {}, &value);
}

void PerfettoWriter::processCounter(uint64_t ns, std::string_view name, int64_t value)
{
    Counter* track = counter(ns, processTrack_, name);
    if (track == nullptr) {
        event(*shared_, ns, processTrack_, kInstant, {}, name, {TraceArg::integer("value", value)}, nullptr);
        return;
    }
    event(*track->sequence, ns, track->track, kCounter, {}, {}, {}, &value);
}

void PerfettoWriter::lost(uint64_t ns, uint64_t count, const TraceArgs& args)
{
    if (lostTrack_ == 0) {
        lostTrack_ = nextUuid_++;
        descriptor(ns, lostTrack_, processTrack_, "lost records", false);
    }
    TraceArgs withCount{TraceArg::unsignedInt("records", count)};
    withCount.insert(withCount.end(), args.begin(), args.end());
    event(*shared_, ns, lostTrack_, kInstant, "lost", "records lost", withCount, nullptr);
}

bool PerfettoWriter::flush()
{
    // An open message still has a placeholder for its length, so nothing is written until it is
    // closed; the call then only reports the stream's state.
    if (!buffer_.closed()) {
        return bool(out_);
    }
    if (buffer_.size() != 0) {
        encoded_ += buffer_.size();
        // compressBound() gives the worst case, so compress2() has room enough; size goes in as
        // the capacity and comes back as the deflated length.
        deflated_.resize(compressBound(uLong(buffer_.size())));
        uLongf size = uLongf(deflated_.size());
        const auto* input = reinterpret_cast<const Bytef*>(buffer_.data().data());
        if (compress2(reinterpret_cast<Bytef*>(deflated_.data()), &size, input, uLong(buffer_.size()),
                      Z_BEST_SPEED) == Z_OK) {
            frame_.clear();
            frame_.begin(kTracePacket);
            frame_.bytes(kPacketCompressed, std::string_view(deflated_.data(), size));
            frame_.end();
            out_.write(frame_.data().data(), std::streamsize(frame_.size()));
            written_ += frame_.size();
        } else {
            // The packets read the same uncompressed.
            out_.write(buffer_.data().data(), std::streamsize(buffer_.size()));
            written_ += buffer_.size();
        }
        // Cleared even when the write failed: memory stays bounded, and the batch is not tried
        // again.
        buffer_.clear();
    }
    out_.flush();
    return bool(out_);
}

} // namespace xdiag_dump
