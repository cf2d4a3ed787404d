// Perfetto's native trace format written as track events, packet after packet, so that a log of any length is
// converted in bounded memory. One process track, one track per thread, counter tracks, and slices on lanes.
//
// Size is what this writer is built for. Each thread, and each counter, writes its own packet sequence: the
// sequence's defaults name its track, its timestamps are deltas on a sequence-scoped incremental
// clock, and the names, categories, argument names and short text values it uses are interned in it. A thread
// event then costs about twenty bytes before its arguments. A text value is interned when it comes a second time,
// so values that never repeat (most message texts) cost no table entry. Interned text is bounded in total; past
// the bound texts are written inline, which every consumer reads the same way. The packets then go out deflated
// in batches, as compressed packets that Perfetto's readers open directly: a fifth of the size or less.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto_writer.h"

namespace xdiag_dump {

// One argument of an event, shown by viewers beside it. Texts are viewed, not copied: they must stay valid until
// the call that receives them returns.
struct TraceArg {
    enum class Kind : uint8_t { Int, Uint, Pointer, Bool, Text };
    std::string_view name;
    Kind kind = Kind::Int;
    uint64_t bits = 0; // Int: the int64's bits
    std::string_view text;

    static TraceArg integer(std::string_view name, int64_t value) { return {name, Kind::Int, uint64_t(value), {}}; }
    static TraceArg unsignedInt(std::string_view name, uint64_t value) { return {name, Kind::Uint, value, {}}; }
    // Shown in hex by viewers: addresses and object identities.
    static TraceArg pointer(std::string_view name, uint64_t value) { return {name, Kind::Pointer, value, {}}; }
    static TraceArg flag(std::string_view name, bool value) { return {name, Kind::Bool, value ? 1u : 0u, {}}; }
    static TraceArg string(std::string_view name, std::string_view value) { return {name, Kind::Text, 0, value}; }
};

using TraceArgs = std::vector<TraceArg>;

class PerfettoWriter {
public:
    // Bounds that keep a hostile log from growing the writer's tables; what lies past them is still written.
    // Further threads share one track, with their id as an argument and their slices as marked instants.
    static constexpr size_t kMaxThreadTracks = 4096;
    static constexpr size_t kMaxCounterTracks = 4096; // further counters become instants with the value
    static constexpr size_t kMaxInternedBytes = 8u << 20;
    static constexpr size_t kMaxInternedText = 64;    // longer text values are always inline
    static constexpr size_t kSeenSlots = 1024;        // text values met once, remembered per sequence

    explicit PerfettoWriter(std::ostream& out);
    ~PerfettoWriter();
    PerfettoWriter(const PerfettoWriter&) = delete;
    PerfettoWriter& operator=(const PerfettoWriter&) = delete;

    // A process track that the tracks made from now on belong to. Call first; several logs read as one call it
    // once for each log's host.
    void process(uint32_t pid, std::string_view name);
    // Makes a process declared before the one that threads, counters and losses belong to.
    void selectProcess(uint32_t pid);
    // The name a thread's track gets when the thread is first used; threads never named are shown by id.
    void nameThread(uint32_t tid, std::string_view name);
    // Where the trace clock (ns) meets the real-time clock (ns since 1970 UTC), so viewers show times of day.
    void clockSnapshot(uint64_t ns, int64_t realtime);

    // Times are nanoseconds on one clock for the whole trace.
    void instant(uint64_t ns, uint32_t tid, std::string_view category, std::string_view name, const TraceArgs& args);
    // Slices on lane 0, the thread's own track, or on further lanes beside it: a lane holds one open slice at a
    // time, so slices that overlap without nesting still end where they should.
    void sliceBegin(uint64_t ns, uint32_t tid, uint32_t lane, std::string_view category, std::string_view name,
                    const TraceArgs& args);
    void sliceEnd(uint64_t ns, uint32_t tid, uint32_t lane, const TraceArgs& args);
    // A counter track named `name` under the thread's track.
    void threadCounter(uint64_t ns, uint32_t tid, std::string_view name, int64_t value);
    // A counter track named `name` under the process.
    void processCounter(uint64_t ns, std::string_view name, int64_t value);
    // A marked instant on the process's "lost records" track.
    void lost(uint64_t ns, uint64_t count, const TraceArgs& args);

    // Writes what is buffered. False once the stream has failed.
    bool flush();
    uint64_t packets() const { return packets_; }
    // The packets' own size, before they are deflated, and what has gone out to the stream.
    uint64_t bytesEncoded() const { return encoded_ + buffer_.size(); }
    uint64_t bytesWritten() const { return written_; }

private:
    struct Interner {
        std::deque<std::string> texts;                      // owns what the keys view
        std::unordered_map<std::string_view, uint64_t> ids; // looked up without a copy of the text
        std::vector<size_t> seen; // hashes of texts met once, by hash; empty: intern at first sight
    };
    struct Sequence {
        uint32_t id = 0;
        uint64_t defaultTrack = 0;
        uint64_t clock = 0; // the incremental clock's value: the last timestamp written on it
        bool started = false;
        Interner names, categories, argNames, texts;
    };
    struct Thread {
        uint64_t track = 0;
        Sequence* sequence = nullptr;
        std::vector<uint64_t> lanes; // track of lane i + 1
    };
    struct NewEntry {
        uint32_t table; // field of the interned-data message
        uint64_t id;
        std::string_view text;
    };

    Thread& thread(uint64_t ns, uint32_t tid);
    // Threads and their names belong to the process they were first used in.
    uint64_t threadKey(uint32_t tid) const { return uint64_t(pid_) << 32 | tid; }
    uint64_t laneTrack(uint64_t ns, uint32_t tid, uint32_t lane);
    Sequence& newSequence(uint64_t defaultTrack);
    struct Counter {
        uint64_t track;
        Sequence* sequence;
    };
    Counter* counter(uint64_t ns, uint64_t parent, std::string_view name);
    void descriptor(uint64_t ns, uint64_t uuid, uint64_t parent, std::string_view name, bool counter);

    // Packet framing on a sequence: the clock snapshot and defaults before its first packet, the timestamp as a
    // delta, the flags; then the caller's track event, then the interned entries that event added.
    void openPacket(Sequence& sequence, uint64_t ns);
    void snapshotClock(uint64_t id, uint64_t reading, bool incremental);
    void closePacket();
    // 0 when the text is written inline.
    uint64_t intern(Interner& table, uint32_t field, std::string_view text, bool always);
    void event(Sequence& sequence, uint64_t ns, uint64_t track, int type, std::string_view category,
               std::string_view name, const TraceArgs& args, const int64_t* counter);
    void annotation(const TraceArg& arg);

    std::ostream& out_;
    ProtoWriter buffer_;
    ProtoWriter frame_;
    std::string deflated_;
    uint64_t encoded_ = 0;
    uint64_t written_ = 0;
    uint64_t packets_ = 0;
    uint64_t nextUuid_;
    uint32_t pid_ = 1;
    uint64_t processTrack_ = 0;
    uint64_t lostTrack_ = 0;
    uint64_t internedBytes_ = 0;
    std::vector<std::unique_ptr<Sequence>> sequences_;
    Sequence* shared_ = nullptr; // threads past the bound, and the process's own events
    Sequence* current_ = nullptr;
    std::vector<NewEntry> entries_;
    struct Process {
        uint64_t track = 0;
        uint64_t lost = 0; // its "lost records" track, once made
    };
    std::map<uint32_t, Process> processes_;
    std::map<uint64_t, std::string> threadNames_;
    std::unordered_map<uint64_t, Thread> threads_;
    uint64_t otherThreads_ = 0;
    Thread other_;
    std::map<std::pair<uint64_t, std::string>, Counter> counters_; // by parent track and name
};

} // namespace xdiag_dump
