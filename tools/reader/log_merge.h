// Several logs read as one, in time order. Each log keeps its own stream, so memory stays that of one stream per
// log. Logs of one host's clock share one counter and merge by it; logs of several clocks merge by their times of
// day, which the anchor records give, so two hosts' records are in order only as far as their real-time clocks
// agree. A host is told by its clock, not by its name alone: two machines may well carry the same hostName.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_pump.h"
#include "log_stream.h"

namespace xdiag_reader {

class LogMerge {
public:
    explicit LogMerge(std::vector<std::unique_ptr<LogStream>> streams);

    // Opens every log, reads each one up to its first anchor, places each (Placement: its clock and process),
    // hands each one's document to sink.begin() in the order given, then every record of all of them in time
    // order (each with its own log), and the totals of all to sink.end() once. Records of one log keep their file
    // order whatever the times say.
    PumpResult pump(RecordSink& sink, const PumpOptions& options = {});

    size_t size() const { return inputs_.size(); }
    const LogStream& stream(size_t index) const { return *inputs_[index].stream; }
    // The logs come from more than one clock: they are merged by time of day.
    bool severalHosts() const { return clocks_.size() > 1; }
    // Problems of the merge itself, such as a log of another host that has no time of day.
    const std::vector<std::string>& notes() const { return notes_; }
    // The log a record came from: the input whose log() is `log`.
    size_t indexOf(const Log& log) const;

    // Two first anchors of logs of one hostName and clock rate tell of one counter when their offsets between the
    // real-time clock and the counter agree within this, plus kDriftPerMillion of the time between them (the
    // counter's rate error and the real-time clock's slewing).
    static constexpr int64_t kSameClockNanoseconds = 5000000;
    static constexpr int64_t kDriftPerMillion = 200;

private:
    // A record copied out of its stream's window, read ahead while the log's first anchor was looked for.
    struct Held {
        std::vector<uint8_t> bytes;
        RecordView view;
    };
    struct Input {
        std::unique_ptr<LogStream> stream;
        std::deque<Held> held;
        RecordView live;
        bool haveLive = false;
        bool ended = false;
        int64_t lastKey = INT64_MIN;
        std::optional<TimeAnchor> firstAnchor; // found by the read-ahead
        size_t clock = 0;
        size_t process = 0;
        uint64_t syncsHanded = 0;
    };

    // One host's counter. Its records are placed among other clocks' by one anchor for all its logs, the last
    // one handed on, so that they keep the counter's order among themselves.
    struct Clock {
        std::string host;
        uint32_t rate = 0;
        std::optional<TimeAnchor> identity; // the first anchor of its first log that had one
        std::optional<TimeAnchor> current;  // what its records are placed by
        std::optional<TimeAnchor> last;     // the last anchor a log of it had when its record was handed on
    };

    // One process's logs read one after another number their records on: the numbers across the seam tell of
    // losses.
    struct Seam {
        size_t clock = 0;
        std::optional<uint32_t> processId;
        const Input* last = nullptr; // the log of the record handed out last
        uint32_t next = 0;           // the number the record after it has
        uint64_t time = 0;
    };
    void acrossSeam(Input& input, RecordView& view);

    bool advance(Input& input);
    const RecordView& head(const Input& input) const;
    int64_t key(const Input& input) const;
    void prime(Input& input);
    void place();
    bool sameClock(const Clock& clock, const Input& input) const;
    void alignOrigins();

    std::vector<Input> inputs_;
    std::vector<Clock> clocks_;
    std::vector<Seam> seams_;
    std::vector<std::string> notes_;
};

} // namespace xdiag_reader
