// Reads a Perfetto trace of track events back the way a consumer resolves it: track descriptors, per-sequence
// interning and defaults, incremental clocks, slice nesting. Anything a consumer would reject or misread (an id
// used before it was defined, state used on a sequence that never cleared it, an event on an undeclared track, a
// slice end with nothing open) is an error, so tests see encoder faults as failures and not as odd output.
// Compressed packets are inflated and their packets read in their place, as a consumer does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "proto_reader.h"

namespace xdiag_test {

// One declared track, filled from its descriptor. A process or thread track takes its pid and name
// from the nested process or thread message, and a track that is neither leaves pid and tid at 0.
struct PerfettoTrack {
    uint64_t uuid = 0;
    uint64_t parent = 0;
    std::string name;
    bool counter = false;
    bool process = false;
    bool thread = false;
    int64_t pid = 0;
    int64_t tid = 0;
};

// An event with its interned ids already replaced by text and its track default applied, so a test
// can compare it without knowing the sequence state it was written under.
struct PerfettoEvent {
    uint64_t ts = 0;
    uint64_t track = 0;
    int type = 0; // 1 slice begin, 2 slice end, 3 instant, 4 counter
    std::string category;
    std::string name;
    std::map<std::string, std::string> args; // values as text: numbers in decimal, pointers in hex
    std::optional<int64_t> counter;
    uint32_t sequence = 0;
};

// The result of readPerfettoTrace. Reading goes on after most errors, so the tracks and events may
// be partial or hold faulty entries; a test should look at `errors` before relying on the rest.
struct PerfettoTrace {
    std::string plain; // the trace with its compressed packets inflated in place
    std::map<uint64_t, PerfettoTrack> tracks;
    std::vector<PerfettoEvent> events;
    std::vector<std::string> errors;
    size_t packets = 0;
    // Clock snapshots that pair the trace clock (boot time) with the real-time clock: {boot ns, realtime ns}.
    std::vector<std::pair<uint64_t, int64_t>> realtime;

    // The track of a thread by its id, or of a named track; 0 when there is none.
    uint64_t threadTrack(int64_t tid) const
    {
        // The map is ordered by uuid, so the lowest uuid wins if several tracks match. 0 can stand
        // for "none" because the reader reports a track that declares uuid 0 as an error.
        for (const auto& [uuid, track] : tracks) {
            if (track.thread && track.tid == tid) {
                return uuid;
            }
        }
        return 0;
    }
    uint64_t processTrack(int64_t pid) const
    {
        // Thread tracks carry a pid too, so the process flag has to be tested as well, or a thread
        // of the same process could be returned.
        for (const auto& [uuid, track] : tracks) {
            if (track.process && track.pid == pid) {
                return uuid;
            }
        }
        return 0;
    }
    uint64_t namedTrack(const std::string& name) const
    {
        // Matches tracks of every kind, so a process or thread whose name is the same is found
        // too.
        for (const auto& [uuid, track] : tracks) {
            if (track.name == name) {
                return uuid;
            }
        }
        return 0;
    }
    std::vector<PerfettoEvent> on(uint64_t track) const
    {
        // Copies the events in the order of their packets, not sorted by time.
        std::vector<PerfettoEvent> found;
        for (const PerfettoEvent& event : events) {
            if (event.track == track) {
                found.push_back(event);
            }
        }
        return found;
    }
};

// The packets of a trace with every compressed packet replaced by the packets it holds. A compressed packet
// holds nothing else, takes less than 512 KiB, and holds no compressed packet itself.
inline std::string inflatePackets(std::string_view bytes, std::vector<std::string>& errors)
{
    constexpr size_t kMaxCompressed = 512 * 1024;
    // Bounds the memory a damaged stream can take. The size is tested before each chunk, so the
    // output may pass the limit by up to one chunk; a stream not finished by then is reported as
    // an error.
    constexpr size_t kMaxInflated = 64u << 20;
    std::string plain;
    const auto top = ProtoMessage::parse(bytes);
    if (!top) {
        errors.push_back("the trace does not parse");
        return plain;
    }
    // Frames a packet again as a top-level field: 0x0a is field 1 with wire type 2 (1 << 3 | 2),
    // then the length as a varint, low seven bits first. A length of 300 gives 0xac (44 with the
    // continuation bit) and then 0x02.
    const auto append = [&plain](std::string_view packet) {
        plain.push_back(char(0x0a));
        for (uint64_t size = packet.size(); ; size >>= 7) {
            plain.push_back(char(size < 0x80 ? size : (size & 0x7f) | 0x80));
            if (size < 0x80) {
                break;
            }
        }
        plain.append(packet);
    };
    for (const ProtoField& field : top->fields()) {
        if (field.number != 1 || field.wireType != 2) {
            errors.push_back("a top-level field other than packet");
            continue;
        }
        const auto packet = ProtoMessage::parse(field.bytes);
        if (!packet || !packet->has(50)) {
            append(field.bytes); // the reader's own checks name what is wrong with it
            continue;
        }
        // The size compared is that of the whole field on the wire, tag and length bytes included.
        // Two compressed fields in one packet fail as well, since exactly one field is allowed.
        if (packet->fields().size() != 1 || field.size >= kMaxCompressed) {
            errors.push_back("a compressed packet with other fields, or of 512 KiB or more");
            continue;
        }
        const std::string_view deflated = packet->fields().front().bytes;
        // Zeroed so that zlib uses its default allocators. If inflateInit fails, the loop below is
        // skipped and the status check after it reports the packet.
        z_stream stream{};
        std::string inflated;
        int status = inflateInit(&stream);
        // The cast only satisfies zlib's non-const input pointer; inflate does not write to its
        // input.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
        stream.avail_in = uInt(deflated.size());
        char chunk[16384];
        // A truncated stream cannot loop forever: once inflate can make no progress it returns
        // Z_BUF_ERROR, which ends the loop.
        while (status == Z_OK && inflated.size() <= kMaxInflated) {
            stream.next_out = reinterpret_cast<Bytef*>(chunk);
            stream.avail_out = sizeof chunk;
            status = inflate(&stream, Z_NO_FLUSH);
            inflated.append(chunk, sizeof chunk - stream.avail_out);
        }
        inflateEnd(&stream);
        const auto inner = ProtoMessage::parse(inflated);
        // Requires a finished stream, no bytes left behind it, and contents that parse as a
        // message; a truncated stream fails the first test, trailing bytes the second.
        if (status != Z_STREAM_END || stream.avail_in != 0 || !inner) {
            errors.push_back("a compressed packet does not inflate to packets");
            continue;
        }
        for (const ProtoField& nested : inner->fields()) {
            const auto parsed = nested.wireType == 2 ? ProtoMessage::parse(nested.bytes) : std::nullopt;
            if (nested.number != 1 || (parsed && parsed->has(50))) {
                errors.push_back("a compressed packet holds a compressed packet or a field other than packet");
                continue;
            }
            append(nested.bytes);
        }
    }
    return plain;
}

// Reads the packets once, in file order, so whatever a packet refers to must come earlier or in
// the same packet. The returned trace owns its strings and does not refer to `bytes`.
inline PerfettoTrace readPerfettoTrace(std::string_view bytes)
{
    // The state one packet sequence builds up. It is kept per sequence id because the same iid may
    // mean different texts on different sequences.
    struct Sequence {
        bool valid = false;
        uint64_t clock = 0; // last value of the incremental clock
        bool incremental = false;
        uint64_t defaultClock = 0;
        uint64_t defaultTrack = 0;
        std::map<uint32_t, std::map<uint64_t, std::string>> interned; // table field -> iid -> text
    };
    PerfettoTrace trace;
    std::map<uint32_t, Sequence> sequences;
    // Counted per track and not per sequence, so a slice may begin on one sequence and end on
    // another.
    std::map<uint64_t, int> open; // slices open per track
    const auto fail = [&trace](const std::string& what) { trace.errors.push_back(what); };

    // The parsed messages below are views into this string, so it must not change while the loop
    // runs.
    trace.plain = inflatePackets(bytes, trace.errors);
    const auto top = ProtoMessage::parse(trace.plain);
    if (!top) {
        fail("the trace does not parse");
        return trace;
    }
    for (const ProtoField& field : top->fields()) {
        if (field.number != 1 || field.wireType != 2) {
            fail("a top-level field other than packet");
            continue;
        }
        const auto parsed = ProtoMessage::parse(field.bytes);
        if (!parsed) {
            fail("packet " + std::to_string(trace.packets) + " does not parse");
            continue;
        }
        const ProtoMessage& packet = *parsed;
        const size_t index = trace.packets++;
        const std::string where = "packet " + std::to_string(index) + ": ";
        const uint32_t sequenceId = uint32_t(packet.number(10));
        // A reference into a std::map stays valid when other sequences are added. Packets without
        // field 10 share sequence 0.
        Sequence& sequence = sequences[sequenceId];
        const uint64_t flags = packet.number(13);
        // Drops the interned texts, defaults and clock together. This comes before the check of
        // flag 2, so a packet with both flags (value 3) sets up the state it needs itself.
        if (flags & 1) {
            sequence = Sequence{};
            sequence.valid = true;
        }
        if ((flags & 2) && !sequence.valid) {
            fail(where + "needs incremental state the sequence never set up");
        }
        // Replaces both defaults at once: one left out of the new message goes back to 0. Done
        // before the timestamp and event are read, so the defaults already apply to this packet.
        if (packet.has(59)) {
            const ProtoMessage defaults = packet.message(59);
            sequence.defaultClock = defaults.number(58);
            sequence.defaultTrack = defaults.message(11).number(11);
        }
        if (packet.has(6)) {
            // Both values are gathered before pairing, since the two clocks may stand in either
            // order within the snapshot.
            std::optional<uint64_t> boot;
            std::optional<int64_t> real;
            for (const ProtoMessage& clock : packet.message(6).messages(1)) {
                if (clock.number(1) == 6) {
                    boot = clock.number(2);
                } else if (clock.number(1) == 1) {
                    real = int64_t(clock.number(2));
                }
            }
            if (real) {
                if (!boot) {
                    fail(where + "a real-time clock snapshot without the trace clock");
                } else {
                    trace.realtime.emplace_back(*boot, *real);
                }
            }
            // Ids 64 to 127 are clocks local to a sequence. One running value is kept per
            // sequence, so the last such entry in a snapshot sets both the value and the mode.
            for (const ProtoMessage& clock : packet.message(6).messages(1)) {
                if (clock.number(1) >= 64 && clock.number(1) < 128) {
                    sequence.clock = clock.number(2);
                    sequence.incremental = clock.number(3) != 0;
                }
            }
        }
        // Runs before the event is decoded, so a packet may define an entry and use it at once.
        // The table keys are the field numbers that lookup is given below; without field 12 all
        // four lists are empty.
        for (const auto& [table, entries] : std::map<uint32_t, std::vector<ProtoMessage>>{
                 {1, packet.message(12).messages(1)},
                 {2, packet.message(12).messages(2)},
                 {3, packet.message(12).messages(3)},
                 {29, packet.message(12).messages(29)}}) {
            for (const ProtoMessage& entry : entries) {
                if (entry.number(1) == 0) {
                    fail(where + "interned entry with iid 0");
                }
                sequence.interned[table][entry.number(1)] = entry.text(2);
            }
        }
        uint64_t ts = packet.number(8);
        // The packet's own clock id takes precedence over the default. With neither, the id is 0,
        // outside the local range, and the timestamp is taken as it stands.
        const uint64_t clockId = packet.has(58) ? packet.number(58) : sequence.defaultClock;
        if (packet.has(8) && clockId >= 64 && clockId < 128) {
            if (!sequence.incremental) {
                fail(where + "timestamp on a sequence clock without a snapshot");
            }
            // Timestamps on the local clock are steps from the previous one: after a snapshot at
            // 1000, packets with 5 and 7 get 1005 and 1012.
            ts = sequence.clock + ts;
            sequence.clock = ts;
        }
        // An undefined iid is reported and gives an empty text, so the event is still recorded.
        const auto lookup = [&](uint32_t table, uint64_t iid) {
            const auto entries = sequence.interned.find(table);
            if (entries == sequence.interned.end() || entries->second.count(iid) == 0) {
                fail(where + "iid " + std::to_string(iid) + " of table " + std::to_string(table) + " undefined");
                return std::string();
            }
            return entries->second.at(iid);
        };
        if (packet.has(60)) {
            const ProtoMessage descriptor = packet.message(60);
            PerfettoTrack track;
            track.uuid = descriptor.number(1);
            track.parent = descriptor.number(5);
            track.name = descriptor.text(2);
            track.counter = descriptor.has(8);
            if (descriptor.has(3)) {
                track.process = true;
                track.pid = int64_t(descriptor.message(3).number(1));
                track.name = descriptor.message(3).text(6);
            }
            if (descriptor.has(4)) {
                track.thread = true;
                track.pid = int64_t(descriptor.message(4).number(1));
                track.tid = int64_t(descriptor.message(4).number(2));
                track.name = descriptor.message(4).text(5);
            }
            // uuid 0 is refused because it means "no track" in the lookups and "no parent" in a
            // descriptor. A repeated uuid is reported, and the later descriptor then replaces the
            // earlier.
            if (track.uuid == 0 || trace.tracks.count(track.uuid) != 0) {
                fail(where + "track uuid 0 or declared twice");
            }
            if (track.parent != 0 && trace.tracks.count(track.parent) == 0) {
                fail(where + "parent track not declared before");
            }
            // The process must have its own descriptor earlier in the trace; a pid given only by
            // another thread's descriptor does not count.
            if (track.thread && trace.processTrack(track.pid) == 0) {
                fail(where + "thread of a process not declared before");
            }
            trace.tracks[track.uuid] = track;
        }
        if (packet.has(11)) {
            const ProtoMessage body = packet.message(11);
            PerfettoEvent event;
            event.ts = ts;
            event.sequence = sequenceId;
            event.type = int(body.number(9));
            // Presence decides, not the value: a track named in the event overrides the sequence
            // default.
            event.track = body.has(11) ? body.number(11) : sequence.defaultTrack;
            if (body.has(3)) {
                event.category = lookup(1, body.number(3));
            } else {
                event.category = body.text(22);
            }
            event.name = body.has(10) ? lookup(2, body.number(10)) : body.text(23);
            // Negative values travel as 64-bit two's complement, so the cast restores them. An
            // absent field leaves the optional empty, which keeps it apart from a counter of 0.
            if (body.has(30)) {
                event.counter = int64_t(body.number(30));
            }
            // The argument's name may be interned or inline, and the field that is present picks
            // how its value becomes text. If a name occurs twice, the last value is kept.
            for (const ProtoMessage& arg : body.messages(4)) {
                const std::string name = arg.has(1) ? lookup(3, arg.number(1)) : arg.text(10);
                std::string value;
                if (arg.has(2)) {
                    value = arg.number(2) ? "true" : "false";
                } else if (arg.has(3)) {
                    value = std::to_string(arg.number(3));
                } else if (arg.has(4)) {
                    value = std::to_string(int64_t(arg.number(4)));
                } else if (arg.has(7)) {
                    // Large enough for any value: "0x", sixteen digits and the NUL take 19 bytes.
                    char hex[24];
                    std::snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)arg.number(7));
                    value = hex;
                } else if (arg.has(6)) {
                    value = arg.text(6);
                } else if (arg.has(17)) {
                    value = lookup(29, arg.number(17));
                } else {
                    fail(where + "argument " + name + " without a value");
                }
                event.args[name] = value;
            }
            // Counter events belong on counter tracks and all other events on other tracks; a
            // mismatch either way is an error.
            const auto track = trace.tracks.find(event.track);
            if (track == trace.tracks.end()) {
                fail(where + "event on undeclared track " + std::to_string(event.track));
            } else if ((event.type == 4) != track->second.counter) {
                fail(where + "counter event and counter track do not go together");
            }
            // Nesting is judged in packet order, not by timestamp. Slices still open when the
            // trace ends are not reported.
            if (event.type == 1) {
                ++open[event.track];
            } else if (event.type == 2 && open[event.track]-- <= 0) {
                fail(where + "slice end with no slice open");
            } else if (event.type < 1 || event.type > 4) {
                fail(where + "event type " + std::to_string(event.type));
            }
            trace.events.push_back(std::move(event));
        }
    }
    return trace;
}

} // namespace xdiag_test
