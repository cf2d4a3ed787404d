// Several logs read as one, in time order. Each log keeps its own stream, so memory stays that of one stream per
// log. Logs of one host share one counter and merge by it; logs of several hosts merge by their times of day, which
// the anchor records give, so two hosts' records are in order only as far as their real-time clocks agree.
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

    // Opens every log, hands each one's document to sink.begin() in the order given, then every record of all of
    // them in time order (each with its own log), and the totals of all to sink.end() once. Records of one log
    // keep their file order whatever the times say.
    PumpResult pump(RecordSink& sink, const PumpOptions& options = {});

    size_t size() const { return inputs_.size(); }
    const LogStream& stream(size_t index) const { return *inputs_[index].stream; }
    // The logs come from more than one host (by the document's hostName): they are merged by time of day.
    bool severalHosts() const { return severalHosts_; }
    // Problems of the merge itself, such as a log of another host that has no time of day.
    const std::vector<std::string>& notes() const { return notes_; }
    // The log a record came from: the input whose log() is `log`.
    size_t indexOf(const Log& log) const;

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
    };

    // One host's logs read one after another number their records on: the numbers across the seam tell of losses.
    struct Seam {
        const Input* last = nullptr; // the log of the record handed out last
        uint32_t next = 0;           // the number the record after it has
        uint64_t time = 0;
        std::optional<TimeAnchor> anchor;
    };
    void acrossSeam(Input& input, RecordView& view);

    bool advance(Input& input);
    const RecordView& head(const Input& input) const;
    int64_t key(Input& input) const;
    void prime(Input& input);
    void alignOrigins();

    std::vector<Input> inputs_;
    bool severalHosts_ = false;
    std::vector<std::string> notes_;
    Seam seam_;
};

} // namespace xdiag_reader
