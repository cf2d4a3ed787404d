// The streaming reader: a log is read from a byte source in pieces, descrambled as it comes (the keystream runs on
// across the block and every part), and handed out one record at a time, so no reader ever holds the whole log.
// Framing is read first and cheaply (RecordView); the payload is decoded only for the records a consumer wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_model.h"

namespace xdiag_reader {

// Where the bytes of a log come from, in file order.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes into `into`; 0 at the current end of the input or on a failure (see failure()).
    virtual size_t read(uint8_t* into, size_t size) = 0;
    // Empty, or why the input could not be read.
    virtual std::string failure() const { return {}; }
    // The input's whole size when known (for progress), else 0.
    virtual uint64_t sizeHint() const { return 0; }
};

// Bytes held by the caller, which must outlive the source.
class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t read(uint8_t* into, size_t size) override;
    uint64_t sizeHint() const override { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A file read from the start. At its end a later read looks again, so a file that grows can be followed; a file
// cut below the read position is a failure, since what was read no longer belongs to it.
class FileSource : public ByteSource {
public:
    // Null, with `error` set, when the path cannot be opened or is a directory.
    static std::unique_ptr<FileSource> open(const std::string& path, std::string& error);
    ~FileSource() override;
    size_t read(uint8_t* into, size_t size) override;
    std::string failure() const override { return failure_; }
    uint64_t sizeHint() const override;
    // The path now names another file than the one being read (a log replaced under its name).
    bool replaced() const;

private:
    FileSource(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    std::string openPath() const;
    std::FILE* file_;
    std::string path_;
    std::string failure_;
    uint64_t position_ = 0;
};

// Called at the current end of the input while more may come (--follow): true to look again, false to end
// the log there. Null: the end of the input is the end of the log.
using EndWaiter = std::function<bool()>;

struct StreamOptions {
    // A TRC1 log file; false: drained parts one after another, as the drain hands them out.
    bool container = true;
    // Drained parts only: the system-information document, as JSON text or as the whole block (tag first).
    bool haveSystemInfo = false;
    std::string systemInfo;
    EndWaiter waitAtEnd;
};

// One record as framed, pointing into the reader's window: valid until the next call of LogStream::next().
struct RecordView : RecordFrame {
    const uint8_t* fixed = nullptr; // the fixed part, `fixedLength` bytes, then its zero fill
    size_t fixedLength = 0;
    const uint8_t* fields = nullptr; // flagged records: the field list up to and with its terminator
    size_t fieldsLength = 0;
    size_t length = 0; // bytes of the record in the input, zero fill and field list included
    // Time-sync records: records lost since the time-sync record before, and the full time of the record before
    // this one (the start of the gap).
    uint32_t lostBefore = 0;
    uint64_t lostFrom = 0;

    bool isTimeSync() const { return type == 0xa0 && !flagged && fixedLength == 0; }
};

// Storage that decoded payloads leave behind for the next: a reader that decodes record after record into one
// Record reuses the buffers of the records before instead of allocating for each one.
struct PayloadSpares {
    std::vector<Field> fields; // fields keep their data's storage
    std::string text;
    std::vector<uint32_t> words;
    std::vector<uint8_t> tail;
    std::vector<TimelineSample> samples;
};

// Reads one log from a source: open() takes the header and the document, then next() hands out record after record.
class LogStream {
public:
    LogStream(ByteSource& source, StreamOptions options = {});

    // Reads the header and the system-information block. False when nothing behind them can be read (no log,
    // a header cut short, a block that runs past the end); the reason is in log().diagnostics.
    bool open();

    // The next record's framing; false at the end of the log, or where its framing fails (a diagnostic says so).
    bool next(RecordView& view);

    // The whole record: payload decoded, content problems added to the diagnostics. The payload `out` held before
    // is taken apart for its storage.
    void decode(const RecordView& view, Record& out);

    // Everything but the records: document, names, counts so far, diagnostics, the time origin.
    const Log& log() const { return log_; }
    // Shows times from `ticks` instead of from the log's first record: logs read as one share one origin.
    void setOrigin(uint64_t ticks) { log_.origin = ticks; }
    // Logs of one host share one real-time clock: a log read behind another takes its last anchor until it reads
    // one of its own.
    void adoptAnchor(const TimeAnchor& anchor)
    {
        if (!log_.anchor) {
            log_.anchor = anchor;
            log_.firstAnchor = anchor;
        }
    }
    // Records lost between this log and the log of the same host read before it, which neither log alone sees.
    void addLost(uint64_t count) { log_.lost += count; }
    // A reader that reads ahead (for the first anchor) drops the anchors read so far and hands each one back to
    // the log when the record that holds it is handed on, so the records in front of it read as without the
    // read-ahead.
    void forgetAnchors();
    void takeAnchor(const RecordView& view);
    void setPlacement(const Placement& placement) { log_.placement = placement; }

    // True when the input ended inside a record: a part still being written, or a file that was cut.
    bool endedInsideRecord() const { return endedInside_; }
    // Input bytes read so far, the offset the records have been walked to, and the input's expected size (0:
    // unknown).
    uint64_t bytesRead() const { return consumed_; }
    uint64_t position() const { return base_ + begin_; }
    uint64_t sizeHint() const { return source_.sizeHint(); }
    // The most bytes the reader held at once: its window over the input.
    size_t peakWindow() const { return peakWindow_; }

    // The largest record the reader takes. The library's largest is below 128 KiB: a fixed part of at most 32755
    // bytes and a field list whose size is a 16-bit count.
    static constexpr size_t kMaxRecord = 256u << 10;

private:
    // Makes `need` unread bytes available from begin_; false when the input ends first.
    bool fill(size_t need) { return end_ - begin_ >= need || refill(need); }
    bool refill(size_t need);
    bool frameNext(RecordView& view);
    void takeLibraryRecord(RecordView& view);
    bool damaged(uint64_t offset, const std::string& message);
    bool resume();
    size_t beforeHole(const uint8_t* raw, size_t size);
    bool stop(uint64_t offset, const std::string& message);
    bool ended(uint64_t offset, size_t have, const std::string& what);
    void problem(uint64_t offset, const std::string& message);
    bool readHeader();
    bool readBlock();
    void timeSync(RecordView& view);

    ByteSource& source_;
    StreamOptions options_;
    Log log_;
    std::unique_ptr<uint8_t[]> window_; // not cleared: every byte is read into it before it is used
    size_t capacity_ = 0;
    size_t begin_ = 0; // first unread byte in window_
    size_t end_ = 0;   // end of the bytes in window_
    size_t handedOut_ = 0; // length of the record next() handed out last, still at begin_
    uint64_t base_ = 0; // input offset of window_[0]
    uint64_t consumed_ = 0;
    uint32_t state_ = 0; // scrambler state at the input's next unread byte
    bool scrambled_ = false;
    bool finished_ = false;
    bool endedInside_ = false;
    bool haveSync_ = false;
    bool warnedUnsynced_ = false;
    uint32_t upper_ = 0;
    std::optional<uint64_t> syncBefore_; // the time of the time-sync record just read, until the next record
    uint32_t lastSequence_ = 0;
    static constexpr uint64_t kNoDamage = ~uint64_t(0);
    static constexpr uint64_t kMaxSearch = uint64_t(1) << 30;
    uint64_t damageAt_ = kNoDamage; // a record there did not frame; damage_ says why
    std::string damage_;
    bool hole_ = false; // the input went on with a hole of zero bytes: decoding ends where it began
    uint64_t holeAt_ = 0;
    uint32_t sinceSync_ = 0;
    uint64_t lastTime_ = 0;
    size_t peakWindow_ = 0;
    PayloadSpares spares_;
};

// The payload decode that LogStream::decode runs; exposed for decoders of other framings.
void decodePayload(const RecordView& view, Record& out, std::vector<Diagnostic>& diagnostics, PayloadSpares& spares);

} // namespace xdiag_reader
