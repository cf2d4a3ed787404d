// The streaming reader. The window over the input holds the unread bytes already descrambled; it is refilled in
// chunks and grows only to the length of the record being framed, so memory stays bounded by the largest record
// whatever the log's length. Every read of a length from the file goes through the window's bounds.
#include "log_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "byte_cursor.h"
#include "late_names.h"
#include "system_info.h"
#include "time_of_day.h"
#include "xdiag.h"

namespace xdiag_reader {

namespace {

constexpr size_t kChunk = 1u << 20;
// The largest system-information document the reader takes; larger blocks are skipped unread.
constexpr uint64_t kMaxDocument = 1u << 20;

std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, unsigned(value));
    return text;
}

size_t padded(size_t length) { return (length + 3) & ~size_t(3); }

uint32_t wordAt(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string describeMagic(const uint8_t* data, size_t size)
{
    std::string shown;
    char text[8];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(text, sizeof text, "%s%02x", i == 0 ? "" : " ", data[i]);
        shown += text;
    }
    return shown;
}

} // namespace

size_t MemorySource::read(uint8_t* into, size_t size)
{
    const size_t count = std::min(size, size_ - position_);
    if (count != 0) {
        std::memcpy(into, data_ + position_, count);
    }
    position_ += count;
    return count;
}

std::unique_ptr<FileSource> FileSource::open(const std::string& path, std::string& error)
{
    std::error_code code;
    if (std::filesystem::is_directory(path, code)) {
        error = "is a directory";
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<FileSource>(new FileSource(file, path));
}

FileSource::~FileSource()
{
    std::fclose(file_);
}

size_t FileSource::read(uint8_t* into, size_t size)
{
    if (!failure_.empty()) {
        return 0;
    }
    // At the end, a read looks again: clearing the end mark lets a file that has grown be read on.
    std::clearerr(file_);
    errno = 0;
    const size_t count = std::fread(into, 1, size, file_);
    if (count == 0 && std::ferror(file_)) {
        failure_ = errno != 0 ? std::strerror(errno) : "read error";
    }
    if (count == 0 && failure_.empty()) {
        std::error_code code;
        const uint64_t now = std::filesystem::file_size(openPath(), code);
        if (!code && now < position_) {
            failure_ = "the file was cut to " + std::to_string(now) + " bytes while it was read, " +
                       std::to_string(position_) + " bytes had been read";
        }
    }
    position_ += count;
    return count;
}

std::string FileSource::openPath() const
{
    return "/proc/self/fd/" + std::to_string(fileno(file_));
}

bool FileSource::replaced() const
{
    std::error_code code;
    const bool same = std::filesystem::equivalent(openPath(), path_, code);
    return !code && !same;
}

uint64_t FileSource::sizeHint() const
{
    std::error_code code;
    const auto size = std::filesystem::file_size(path_, code);
    return code ? 0 : uint64_t(size);
}

LogStream::LogStream(ByteSource& source, StreamOptions options) : source_(source), options_(std::move(options)) {}

void LogStream::problem(uint64_t offset, const std::string& message)
{
    log_.diagnostics.push_back({Diagnostic::Source::Log, offset, message});
}

bool LogStream::stop(uint64_t offset, const std::string& message)
{
    problem(offset, message + "; decoding stops here");
    finished_ = true;
    return false;
}

bool LogStream::ended(uint64_t offset, size_t have, const std::string& what)
{
    // Not the end of what was written: the file changed under the reader.
    if (hole_) {
        return stop(holeAt_, "zero bytes from here on where the log goes on: the file was cut and written again "
                             "while it was read");
    }
    if (!source_.failure().empty()) {
        return stop(offset, "read error: " + source_.failure());
    }
    problem(offset, "the log ends inside a part: still being written, or cut (its last " + std::to_string(have) +
                        " bytes begin " + what + ")");
    endedInside_ = true;
    finished_ = true;
    return false;
}

bool LogStream::refill(size_t need)
{
    while (end_ - begin_ < need) {
        if (begin_ != 0 && (capacity_ - begin_ < need || begin_ > capacity_ / 2)) {
            std::memmove(window_.get(), window_.get() + begin_, end_ - begin_);
            base_ += begin_;
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ < need) {
            // A short input gets a window of its own size, anything else a chunk; a longer record widens it.
            const uint64_t hint = source_.sizeHint();
            const size_t wanted = hint != 0 && hint < kChunk ? size_t(hint) : kChunk;
            const size_t capacity = std::max(need, std::max(wanted, 2 * capacity_));
            std::unique_ptr<uint8_t[]> wider(new uint8_t[capacity]);
            if (end_ != begin_) {
                std::memcpy(wider.get(), window_.get() + begin_, end_ - begin_);
            }
            window_ = std::move(wider);
            capacity_ = capacity;
            base_ += begin_;
            end_ -= begin_;
            begin_ = 0;
        }
        if (hole_) {
            return false;
        }
        size_t got = source_.read(window_.get() + end_, capacity_ - end_);
        if (options_.waitAtEnd && scrambled_) {
            got = beforeHole(window_.get() + end_, got);
        }
        if (got == 0 && hole_) {
            return false;
        }
        if (got == 0) {
            if (!source_.failure().empty() || !options_.waitAtEnd || !options_.waitAtEnd()) {
                return false;
            }
            continue;
        }
        if (scrambled_) {
            xdiag_trace_scramble(&state_, window_.get() + end_, window_.get() + end_, got);
        }
        end_ += got;
        consumed_ += got;
        peakWindow_ = std::max(peakWindow_, capacity_);
    }
    return true;
}

// A followed log that was cut and then written on at the old end has a hole of zero bytes where the reader stood.
// The body is scrambled, so 16 zero bytes at a 16-byte boundary are no part of a log: the bytes from the run's
// first zero on are not taken. Returns how many of the `size` raw bytes come before the hole.
size_t LogStream::beforeHole(const uint8_t* raw, size_t size)
{
    const uint64_t offset = base_ + end_;
    for (size_t at = size_t((16 - offset % 16) % 16); at + 16 <= size; at += 16) {
        if (std::all_of(raw + at, raw + at + 16, [](uint8_t b) { return b == 0; })) {
            while (at != 0 && raw[at - 1] == 0) {
                --at;
            }
            hole_ = true;
            holeAt_ = offset + at;
            return at;
        }
    }
    return size;
}

bool LogStream::readHeader()
{
    const size_t magicSize = std::strlen(XDIAG_LOG_MAGIC);
    fill(XDIAG_LOG_DATA_OFFSET);
    const size_t have = end_ - begin_;
    const uint8_t* p = window_.get() + begin_;
    if (have < magicSize) {
        problem(have, "the file is " + std::to_string(have) + " bytes long, too short for the TRC1 magic: not a log file");
        return false;
    }
    if (std::memcmp(p, XDIAG_LOG_MAGIC, magicSize) != 0) {
        problem(0, "bad magic " + describeMagic(p, magicSize) + ", expected \"TRC1\": not a log file");
        return false;
    }
    if (have < XDIAG_LOG_DATA_OFFSET) {
        problem(have, "the file ends inside header word " + std::to_string((have - magicSize) / 4 + 1) +
                          " of 13 (" + std::to_string(have) + " of " + std::to_string(XDIAG_LOG_DATA_OFFSET) +
                          " header bytes)");
        return false;
    }
    for (size_t i = 0; i < log_.headerWords.size(); ++i) {
        log_.headerWords[i] = wordAt(p + magicSize + 4 * i);
    }
    log_.seed = log_.headerWords[(XDIAG_LOG_SEED_OFFSET - magicSize) / 4];
    log_.container = true;
    begin_ += XDIAG_LOG_DATA_OFFSET;
    // The bytes behind the header that came with the first read are still scrambled.
    state_ = log_.seed;
    xdiag_trace_scramble(&state_, window_.get() + begin_, window_.get() + begin_, end_ - begin_);
    scrambled_ = true;
    return true;
}

// The block at the read position, when it starts with the tag; a document too large for the reader is skipped.
bool LogStream::readBlock()
{
    if (!fill(4) || wordAt(window_.get() + begin_) != XDIAG_SYSINFO_TAG) {
        return true;
    }
    const uint64_t start = base_ + begin_;
    if (!fill(8)) {
        problem(start, "the file ends inside the system-information block header");
        return false;
    }
    const uint32_t length = wordAt(window_.get() + begin_ + 4);
    const uint64_t size = 8 + ((uint64_t(length) + 3) & ~uint64_t(3));
    if (length == 0) {
        problem(start + 4, "system-information block length 0: the block has no text");
        return false;
    }
    if (size > kMaxDocument) {
        problem(start + 4, "system-information block length " + std::to_string(length) + " is more than the " +
                               std::to_string(kMaxDocument >> 20) +
                               " MiB a reader takes; the document is skipped, threads and channels are shown by id");
        for (uint64_t left = size; left != 0;) {
            const size_t step = size_t(std::min<uint64_t>(left, kChunk));
            if (!fill(step)) {
                problem(start + 4, "system-information block length " + std::to_string(length) +
                                       " runs past the end of the file");
                return false;
            }
            begin_ += step;
            left -= step;
        }
        return true;
    }
    if (!fill(size_t(size))) {
        problem(start + 4, "system-information block length " + std::to_string(length) +
                               " runs past the end of the file (" + std::to_string(end_ - begin_ - 8) +
                               " bytes follow the block header)");
        return false;
    }
    ByteCursor cursor(window_.get() + begin_, size_t(size), start);
    readSystemInfoBlock(cursor, log_.info, log_.diagnostics, Diagnostic::Source::Log);
    begin_ += size_t(size);
    return true;
}

bool LogStream::open()
{
    if (options_.container) {
        if (!readHeader() || !readBlock()) {
            finished_ = true;
            return false;
        }
    } else if (options_.haveSystemInfo) {
        const auto* info = reinterpret_cast<const uint8_t*>(options_.systemInfo.data());
        ByteCursor cursor(info, options_.systemInfo.size());
        if (startsWithBlock(cursor)) {
            readSystemInfoBlock(cursor, log_.info, log_.diagnostics, Diagnostic::Source::SystemInfo);
        } else {
            parseSystemInfo(options_.systemInfo, 0, log_.info, log_.diagnostics, Diagnostic::Source::SystemInfo);
        }
    }
    log_.dataOffset = base_ + begin_;
    return true;
}

void LogStream::timeSync(RecordView& view)
{
    const uint32_t sequence = view.channel;
    if (haveSync_) {
        const uint32_t expected = uint32_t(lastSequence_ + sinceSync_);
        const uint32_t gap = sequence - expected; // modulo 2^32: the counter wraps
        if (gap != 0 && gap < 0x80000000u) {
            view.lostBefore = gap;
            view.lostFrom = lastTime_;
            log_.lost += gap;
        } else if (gap != 0) {
            problem(view.offset, "time-sync record numbers the next record " + std::to_string(sequence) + ", but " +
                                     std::to_string(expected) +
                                     " follows from the records before it; no loss is counted");
        }
    } else {
        log_.firstSequence = sequence;
    }
    haveSync_ = true;
    upper_ = view.thread;
    lastSequence_ = sequence;
    sinceSync_ = 0;
    view.timeKnown = true;
    view.fullTime = uint64_t(upper_) << 32 | view.time;
    lastTime_ = view.fullTime;
    ++log_.timeSyncCount;
}

bool LogStream::next(RecordView& view)
{
    for (;;) {
        if (frameNext(view)) {
            return true;
        }
        if (damageAt_ == kNoDamage || !resume()) {
            return false;
        }
    }
}

bool LogStream::damaged(uint64_t offset, const std::string& message)
{
    damageAt_ = offset;
    damage_ = message;
    return false;
}

// After a record that does not frame the walk goes on at the next part. Every part opens with a time-sync record,
// and the one that follows the damage is taken when its header word is the time-sync word, its time is not before
// the last record read and its sequence number is not below the next one expected (and less than 2^31 above it):
// parts follow in drain order, so times never fall and numbers never go back. The records between count as lost.
bool LogStream::resume()
{
    const uint64_t from = damageAt_;
    const std::string message = damage_;
    damageAt_ = kNoDamage;
    const uint32_t expected = uint32_t(lastSequence_ + sinceSync_);
    // The next part begins within a part's length; without a document the largest buffer's part bounds the search.
    const uint64_t limit = log_.info.bufferSize != 0 ? std::max<uint64_t>(log_.info.bufferSize / 4, 1u << 16)
                                                     : kMaxSearch;
    uint64_t searched = 0;
    begin_ += 4;
    while (searched < limit && fill(16)) {
        const size_t have = end_ - begin_;
        size_t at = 0;
        for (; at + 16 <= have && searched < limit; at += 4, searched += 4) {
            const uint8_t* p = window_.get() + begin_ + at;
            if (wordAt(p) != XDIAG_TIMESYNC_WORD) {
                continue;
            }
            const uint64_t time = uint64_t(wordAt(p + 8)) << 32 | wordAt(p + 4);
            const uint32_t ahead = wordAt(p + 12) - expected;
            if (!haveSync_ || (time >= lastTime_ && ahead < 0x80000000u)) {
                begin_ += at;
                problem(from, message + "; the bytes up to offset " + std::to_string(base_ + begin_) +
                                  " are skipped, and decoding resumes at the part that begins there");
                return true;
            }
        }
        begin_ += at;
    }
    finished_ = true;
    problem(from, message + "; no part begins behind it, decoding stops here");
    return false;
}

bool LogStream::frameNext(RecordView& view)
{
    if (finished_) {
        return false;
    }
    // The record handed out last is passed over only now: its bytes stayed valid until this call.
    begin_ += handedOut_;
    handedOut_ = 0;
    view = RecordView();
    const uint64_t start = base_ + begin_;
    if (!fill(16)) {
        if (end_ == begin_ && !hole_) {
            finished_ = true;
            if (!source_.failure().empty()) {
                problem(start, "read error: " + source_.failure());
            }
            return false;
        }
        return ended(start, end_ - begin_, "a 16-byte record header");
    }
    const uint8_t* p = window_.get() + begin_;
    const uint32_t header = wordAt(p);
    view.offset = start;
    view.type = uint16_t(header >> 16);
    view.flagged = (header & XDIAG_FIELD_FLAG) != 0;
    view.size = uint16_t(header & XDIAG_RECORD_SIZE_MASK);
    view.time = wordAt(p + 4);
    view.thread = wordAt(p + 8);
    view.channel = wordAt(p + 12);
    if (view.size < 12) {
        return damaged(start, "record of type " + hex(view.type, 4) + " has size " + std::to_string(view.size) +
                               ", below the 12 bytes of its header");
    }
    view.fixedLength = view.size - 12u;
    size_t length = 16 + padded(view.fixedLength);
    if (!fill(length)) {
        return ended(start, end_ - begin_,
                     "a record of type " + hex(view.type, 4) + " with a fixed part of " +
                         std::to_string(view.fixedLength) + " bytes");
    }
    if (view.flagged) {
        const size_t fieldsStart = length;
        for (;;) {
            if (length + 4 > kMaxRecord) {
                return damaged(start, "the field list of the record at offset " + std::to_string(start) +
                                       " runs on for more than " + std::to_string(kMaxRecord >> 10) +
                                       " KiB without a terminator");
            }
            if (!fill(length + 4)) {
                return ended(start, end_ - begin_,
                             "a record of type " + hex(view.type, 4) + " whose field list has no terminator yet");
            }
            const uint64_t at = start + length;
            const uint32_t word = wordAt(window_.get() + begin_ + length);
            const size_t fieldLength = word & 0xffffu;
            length += 4;
            if (uint16_t(word >> 16) == XDIAG_FIELD_END) {
                if (fieldLength != 0) {
                    return damaged(at, "field list terminator (type 0xf0) with length " + std::to_string(fieldLength) +
                                        ", expected 0");
                }
                break;
            }
            if (!fill(length + padded(fieldLength))) {
                return ended(start, end_ - begin_,
                             "a record of type " + hex(view.type, 4) + ", cut inside a field of type " +
                                 hex(word >> 16, 4) + " and length " + std::to_string(fieldLength));
            }
            length += padded(fieldLength);
        }
        view.fieldsLength = length - fieldsStart;
    }
    p = window_.get() + begin_;
    view.fixed = p + 16;
    view.fields = view.flagged ? p + 16 + padded(view.fixedLength) : nullptr;
    view.length = length;
    handedOut_ = length;
    if (view.isTimeSync()) {
        timeSync(view);
        syncBefore_ = view.fullTime;
    } else {
        if (!haveSync_ && !warnedUnsynced_) {
            warnedUnsynced_ = true;
            problem(start, "record before the first time-sync record: its time lacks the upper counter half");
        }
        view.timeKnown = haveSync_;
        view.fullTime = uint64_t(upper_) << 32 | view.time;
        if (view.type != XDIAG_RECORD_TIMESYNC) {
            ++log_.recordCount;
            ++sinceSync_;
            lastTime_ = view.fullTime;
        }
        if (view.type == kTimeAnchorType || view.type == XDIAG_RECORD_NAME) {
            takeLibraryRecord(view);
        }
        syncBefore_.reset();
    }
    if (!log_.origin) {
        log_.origin = view.fullTime;
    }
    return true;
}

// Anchors and name records: the library writes them among a caller's records of the same types.
void LogStream::takeLibraryRecord(RecordView& view)
{
    view.libraryRecord = view.type == kTimeAnchorType ? isLibraryAnchor(view, syncBefore_) : isLibraryName(view);
    noteTimeAnchor(view, log_);
    if (const std::optional<std::string> message = noteLateName(view, log_)) {
        problem(view.offset, *message);
    }
}

void LogStream::forgetAnchors()
{
    log_.anchor.reset();
    log_.firstAnchor.reset();
    log_.processId.reset();
}

void LogStream::takeAnchor(const RecordView& view)
{
    noteTimeAnchor(view, log_);
}

void LogStream::decode(const RecordView& view, Record& out)
{
    decodePayload(view, out, log_.diagnostics, spares_);
}

} // namespace xdiag_reader
