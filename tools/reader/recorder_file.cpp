// Recorder file recovery. Everything taken from the file is checked against the file's size before it is used,
// so a truncated, zeroed or forged file gives diagnostics, never a read beyond it. Only the writer's promises are
// relied on: the reserved end of each part's latest record in the header, a record's pending word until it is
// whole, the first word of a record stored last, a time-sync record opening every part (docs/recorder-format.md).
#include "recorder_file.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "byte_cursor.h"
#include "log_reader.h"
#include "recorder_input.h"
#include "xdiag.h"

namespace xdiag_reader {

namespace {

uint32_t word(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint64_t word64(const uint8_t* at) { return uint64_t(word(at + 4)) << 32 | word(at); }

size_t padded(size_t length) { return (length + 3) & ~size_t(3); }

// A run of whole records in a part: offsets from the part's begin and the numbers of its first record and of the
// record behind its last.
struct WholeRun {
    size_t from = 0;
    size_t to = 0;
    uint32_t firstSequence = 0;
    uint32_t nextSequence = 0;
};

// One part as the walk found it.
struct PartScan {
    int index = 0;
    uint64_t begin = 0;     // file offset
    size_t length = 0;      // offset behind the last record read, whole or stepped over
    size_t reservedEnd = 0; // where the room of the part's latest record ends, from the header; 0: not known
    std::vector<WholeRun> whole; // runs of whole records, split where a record still pending was stepped over
    uint64_t firstTime = 0; // of the opening time-sync record
    uint32_t firstSequence = 0;
    uint32_t nextSequence = 0; // of the record that would have come next
    uint64_t lastTime = 0;     // full time of the last record
    uint32_t lastUpper = 0;
    std::set<uint32_t> threads;
    bool damaged = false; // does not open with a time-sync record
};

// The largest system-information block taken from a recorder file, as from a log.
constexpr uint64_t kMaxDocument = 1u << 20;

class Recovery {
public:
    Recovery(RecorderInput& in, bool copyParts, RecoveredBuffer& out)
        : in_(in), size_(in.size()), copyParts_(copyParts), out_(out)
    {
    }

    void run()
    {
        uint64_t partSize = 0;
        if (size_ >= XDIAG_RECORDER_HEADER_SIZE) {
            std::memcpy(header_, in_.at(0, XDIAG_RECORDER_HEADER_SIZE), XDIAG_RECORDER_HEADER_SIZE);
        }
        const bool read = readHeader(partSize);
        if (!in_.failure().empty()) {
            problem(0, "read error: " + in_.failure());
        }
        if (!read) {
            return;
        }
        readDocument();
        if (partSize == 0) {
            return;
        }
        std::vector<PartScan> filled;
        std::vector<PartScan> empty;
        for (int i = 0; i < XDIAG_BUFFER_PARTS; ++i) {
            PartScan scan;
            scan.index = i;
            scan.begin = XDIAG_RECORDER_PARTS_OFFSET + uint64_t(i) * partSize;
            scan.reservedEnd = reservedEnd(i, size_t(partSize));
            walk(scan, size_t(partSize));
            if (!scan.damaged) {
                (scan.whole.empty() ? empty : filled).push_back(std::move(scan));
            }
        }
        std::sort(filled.begin(), filled.end(), [](const PartScan& a, const PartScan& b) {
            return a.firstTime != b.firstTime ? a.firstTime < b.firstTime
                                              : int32_t(a.firstSequence - b.firstSequence) < 0;
        });
        const PartScan* previous = nullptr;
        for (const PartScan& scan : filled) {
            if (previous != nullptr && int32_t(scan.firstSequence - previous->nextSequence) < 0) {
                problem(scan.begin, "part " + std::to_string(scan.index) + " repeats sequence numbers of part " +
                                        std::to_string(previous->index) + " (from " +
                                        std::to_string(scan.firstSequence) + ", the other ends before " +
                                        std::to_string(previous->nextSequence) + "); it is left out");
                continue;
            }
            for (const WholeRun& run : scan.whole) {
                out_.segments.push_back({scan.begin + run.from, run.to - run.from, run.firstSequence, run.nextSequence});
                if (copyParts_) {
                    const uint8_t* bytes = in_.at(scan.begin + run.from, run.to - run.from);
                    out_.parts.insert(out_.parts.end(), bytes, bytes + (run.to - run.from));
                }
            }
            previous = &scan;
        }
        if (previous == nullptr || previous->reservedEnd == 0) {
            findTornRecord(previous, empty, size_t(partSize));
        }
        if (!in_.failure().empty()) {
            problem(0, "read error: " + in_.failure());
        }
    }

private:
    void problem(uint64_t offset, std::string message)
    {
        out_.diagnostics.push_back({Diagnostic::Source::Log, offset, std::move(message)});
    }

    bool readHeader(uint64_t& partSize)
    {
        if (size_ < XDIAG_RECORDER_HEADER_SIZE) {
            problem(size_, "the file is " + std::to_string(size_) + " bytes long, too short for the " +
                               std::to_string(XDIAG_RECORDER_HEADER_SIZE) +
                               "-byte recorder header: not a recorder file");
            return false;
        }
        if (std::memcmp(header_, XDIAG_RECORDER_MAGIC, 4) != 0) {
            problem(0, "bad magic, expected \"" XDIAG_RECORDER_MAGIC "\": not a recorder file");
            return false;
        }
        const uint32_t version = word(header_ + 4);
        if (version != XDIAG_RECORDER_VERSION || word(header_ + 8) != XDIAG_RECORDER_HEADER_SIZE ||
            word(header_ + 12) != XDIAG_BUFFER_PARTS || word64(header_ + 16) != XDIAG_RECORDER_PARTS_OFFSET) {
            problem(4, "recorder header of version " + std::to_string(version) + " with header size " +
                           std::to_string(word(header_ + 8)) + ", " + std::to_string(word(header_ + 12)) +
                           " parts at offset " + std::to_string(word64(header_ + 16)) + ": expected version " +
                           std::to_string(XDIAG_RECORDER_VERSION) + " with 4 parts behind a 4096-byte header");
            return false;
        }
        const uint64_t area = word64(header_ + XDIAG_RECORDER_AREA_OFFSET);
        partSize = word64(header_ + XDIAG_RECORDER_PART_SIZE_OFFSET);
        const uint64_t room = size_ - XDIAG_RECORDER_PARTS_OFFSET;
        if (area > room || partSize % 4 != 0 || partSize > area / XDIAG_BUFFER_PARTS) {
            problem(XDIAG_RECORDER_PART_SIZE_OFFSET,
                    "the part layout does not fit the file: 4 parts of " + std::to_string(partSize) +
                        " bytes in a part area of " + std::to_string(area) + " bytes, with " + std::to_string(room) +
                        " bytes in the file behind the header; no records are read");
            partSize = 0;
            readDocument();
            return false;
        }
        checkLength(area);
        return true;
    }

    // The file ends with the part area or with the furthest document slot, or with a document written before
    // the one a slot now names (the writer alternates between the two slots, and a later document may be
    // shorter): up to two of the largest documents a reader takes. More behind them is no recorder's (a sparse or
    // padded file), and is not read.
    void checkLength(uint64_t area)
    {
        uint64_t end = XDIAG_RECORDER_PARTS_OFFSET + area;
        for (uint32_t slot = 0; slot < 2; ++slot) {
            const uint8_t* descriptor = header_ + XDIAG_RECORDER_SLOTS_OFFSET + slot * XDIAG_RECORDER_SLOT_SIZE;
            const uint64_t offset = word64(descriptor);
            const uint64_t length = word64(descriptor + 8);
            if (offset <= size_ && length <= size_ - offset) {
                end = std::max(end, offset + length);
            }
        }
        const uint64_t page = XDIAG_RECORDER_HEADER_SIZE;
        end = (end + page - 1) / page * page;
        if (size_ > end + 2 * kMaxDocument) {
            problem(end, "the file is " + std::to_string(size_) + " bytes long, but its header describes " +
                             std::to_string(end) + "; the bytes behind are not read");
        }
    }

    void readDocument()
    {
        if (documentRead_) {
            return;
        }
        documentRead_ = true;
        const uint32_t slot = word(header_ + XDIAG_RECORDER_SLOT_IN_USE_OFFSET);
        if (slot == 0) {
            return;
        }
        if (slot > 2) {
            problem(XDIAG_RECORDER_SLOT_IN_USE_OFFSET, "document slot " + std::to_string(slot) +
                                                           " in use, expected 0, 1 or 2; no document is read");
            return;
        }
        const uint8_t* descriptor = header_ + XDIAG_RECORDER_SLOTS_OFFSET + (slot - 1) * XDIAG_RECORDER_SLOT_SIZE;
        const uint64_t offset = word64(descriptor);
        const uint64_t length = word64(descriptor + 8);
        if (offset < XDIAG_RECORDER_HEADER_SIZE || offset > size_ || length > size_ - offset || length < 8) {
            problem(uint64_t(descriptor - header_),
                    "document slot " + std::to_string(slot) + " claims " + std::to_string(length) +
                        " bytes at offset " + std::to_string(offset) + ", which the file of " +
                        std::to_string(size_) + " bytes does not hold; no document is read");
            return;
        }
        if (length > kMaxDocument) {
            problem(uint64_t(descriptor - header_), "document slot " + std::to_string(slot) + " claims " +
                                                      std::to_string(length) + " bytes, more than the " +
                                                      std::to_string(kMaxDocument >> 20) +
                                                      " MiB a reader takes; no document is read");
            return;
        }
        const uint8_t* block = in_.at(offset, size_t(length));
        out_.documentOffset = offset;
        out_.document.assign(block, block + length);
    }

    // The header's reserved end of part `index`, when it is one the part can have: 0 otherwise.
    size_t reservedEnd(int index, size_t partSize) const
    {
        const uint64_t end = word64(header_ + XDIAG_RECORDER_ENDS_OFFSET + 8 * index) & 0xffffffffu;
        return end % 4 == 0 && end <= partSize ? size_t(end) : 0;
    }

    static bool pending(uint32_t header) { return (header & 0xffff8000u) == XDIAG_RECORDER_PENDING; }

    // Walks part records from the begin: up to the reserved end when the header gives one, stepping over records
    // still pending and stopping at room whose first word was not yet written; else up to the zero word behind the
    // last one. Every record's framing is checked against the part's end. A part that holds records always opens
    // with a time-sync record.
    void walk(PartScan& scan, size_t partSize)
    {
        const auto part = [this, &scan](size_t at, size_t length) { return in_.at(scan.begin + at, length); };
        const size_t limit = scan.reservedEnd != 0 ? scan.reservedEnd : partSize;
        size_t at = 0;
        uint32_t sinceSync = 0;
        uint32_t lastLow = 0;
        for (;;) {
            if (scan.reservedEnd != 0 && at >= limit) {
                break;
            }
            if (at + 4 > partSize) {
                problem(scan.begin + at, "the records of part " + std::to_string(scan.index) +
                                             " run to its end without the zero word behind the last one");
                break;
            }
            const uint32_t header = word(part(at, 4));
            const size_t pendingLength = size_t(header & 0x7fffu) * 4;
            if (scan.reservedEnd != 0 && at != 0 && pending(header) && pendingLength >= XDIAG_RECORD_HEADER_SIZE &&
                at + pendingLength <= limit) {
                problem(scan.begin + at, "a record was being written here when the process ended; it is left out");
                ++sinceSync;
                at += pendingLength;
                scan.length = at;
                continue;
            }
            if ((header == 0 && (scan.reservedEnd == 0 || at == 0)) || (at == 0 && pending(header))) {
                if (scan.reservedEnd != 0 && at == 0) {
                    problem(scan.begin, "a record was being written here when the process ended; it is left out");
                }
                break;
            }
            const uint16_t type = uint16_t(header >> 16);
            if (at == 0 && header != XDIAG_TIMESYNC_WORD) {
                problem(scan.begin, "part " + std::to_string(scan.index) +
                                        " does not open with a time-sync record; it is left out");
                scan.damaged = true;
                break;
            }
            const size_t next = header == 0 || pending(header) ? 0 : recordEnd(scan.begin, at, partSize, header);
            if (next == 0 || next > limit) {
                if (scan.reservedEnd != 0) {
                    problem(scan.begin + at, "a record was being written here when the process ended; it and the "
                                             "records behind it in the part are left out");
                } else {
                    problem(scan.begin + at, "the record of type 0x" + hex(type) + " at this offset in part " +
                                                 std::to_string(scan.index) +
                                                 " does not fit the part; the part's records are read up to it");
                }
                break;
            }
            const uint8_t* head = part(at, 16);
            if (type == XDIAG_RECORD_TIMESYNC) {
                scan.lastUpper = word(head + 8);
                if (at == 0) {
                    scan.firstTime = word64(head + 4);
                    scan.firstSequence = word(head + 12);
                }
                scan.nextSequence = word(head + 12);
                sinceSync = 0;
            } else {
                ++sinceSync;
                scan.threads.insert(word(head + 8));
            }
            lastLow = word(head + 4);
            // The number of the record behind this one: a time-sync record names it, others follow on.
            const uint32_t behind = scan.nextSequence + sinceSync;
            if (!scan.whole.empty() && scan.whole.back().to == at) {
                scan.whole.back().to = next;
                scan.whole.back().nextSequence = behind;
            } else {
                const uint32_t first = type == XDIAG_RECORD_TIMESYNC ? behind : behind - 1;
                scan.whole.push_back({at, next, first, behind});
            }
            scan.length = next;
            at = next;
        }
        scan.nextSequence += sinceSync;
        scan.lastTime = uint64_t(scan.lastUpper) << 32 | lastLow;
        lastLow_[scan.index] = lastLow;
    }

    // One past the record at `at`, or 0 when its framing runs past the part or leaves no room for the zero word
    // the writer keeps behind every record.
    size_t recordEnd(uint64_t begin, size_t at, size_t partSize, uint32_t header)
    {
        const size_t recordSize = header & XDIAG_RECORD_SIZE_MASK;
        if (recordSize < 12 || at + 4 + padded(recordSize) > partSize) {
            return 0;
        }
        size_t next = at + 4 + padded(recordSize);
        if ((header & XDIAG_FIELD_FLAG) != 0) {
            for (;;) {
                if (next + 4 > partSize) {
                    return 0;
                }
                const uint32_t field = word(in_.at(begin + next, 4));
                const size_t length = field & 0xffffu;
                next += 4;
                if ((field >> 16) == XDIAG_FIELD_END) {
                    break;
                }
                if (length > partSize - next || padded(length) > partSize - next) {
                    return 0;
                }
                next += padded(length);
            }
        }
        return next + 4 <= partSize ? next : 0;
    }

    static std::string hex(uint32_t value)
    {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (int shift = 12; shift >= 0; shift -= 4) {
            text += digits[(value >> shift) & 0xf];
        }
        return text;
    }

    // A record cut off by the death of the process lies right behind the newest part's last record, or at the
    // begin of an empty part when it would have opened the part: its first word still reads zero, but the
    // words behind it were written. Bytes an earlier lap left there are older than the newest record, and a
    // time-sync record in front of a cut-off record carries the very sequence number that comes next.
    void findTornRecord(const PartScan* newest, const std::vector<PartScan>& empty, size_t partSize)
    {
        if (newest != nullptr && looksTorn(newest->begin + newest->length, partSize - newest->length, newest)) {
            return;
        }
        for (const PartScan& scan : empty) {
            if (looksTorn(scan.begin, partSize, newest)) {
                return;
            }
        }
    }

    bool looksTorn(uint64_t at, size_t room, const PartScan* newest)
    {
        if (room < 16) {
            return false;
        }
        const uint8_t* bytes = in_.at(at, 16);
        if (word(bytes + 4) == 0 && word(bytes + 8) == 0 && word(bytes + 12) == 0) {
            return false;
        }
        const bool behindNewest = newest != nullptr && at == newest->begin + newest->length;
        bool torn = false;
        if (newest == nullptr) {
            torn = true;
        } else if (word(bytes + 12) == newest->nextSequence) {
            torn = word64(bytes + 4) >= newest->lastTime;
        } else if (behindNewest) {
            const uint32_t low = word(bytes + 4);
            torn = newest->threads.count(word(bytes + 8)) != 0 && low >= lastLow_[newest->index];
        }
        if (torn) {
            problem(at, "a record was being written here when the process ended; it is left out");
        }
        return torn;
    }

    RecorderInput& in_;
    uint64_t size_;
    bool copyParts_;
    uint8_t header_[XDIAG_RECORDER_HEADER_SIZE] = {};
    RecoveredBuffer& out_;
    bool documentRead_ = false;
    uint32_t lastLow_[XDIAG_BUFFER_PARTS] = {};
};

} // namespace

uint64_t fileOffsetOf(const RecoveredBuffer& recovered, uint64_t offset)
{
    uint64_t start = 0;
    for (const RecoveredSegment& segment : recovered.segments) {
        if (offset < start + segment.size) {
            return segment.fileOffset + (offset - start);
        }
        start += segment.size;
    }
    const std::vector<RecoveredSegment>& segments = recovered.segments;
    return segments.empty() ? offset : segments.back().fileOffset + segments.back().size + (offset - start);
}

RecoveredBuffer recoverBuffer(const uint8_t* data, size_t size)
{
    RecoveredBuffer out;
    MemoryRecorderInput input(data, size);
    Recovery(input, true, out).run();
    return out;
}

RecoveredBuffer recoverSegments(RecorderInput& input)
{
    RecoveredBuffer out;
    Recovery(input, false, out).run();
    return out;
}

void moveToFile(const RecoveredBuffer& recovered, Record& record, uint64_t base)
{
    // A record lies inside one part, so all its offsets move by the same amount (modulo 2^64).
    const uint64_t shift = fileOffsetOf(recovered, record.offset - base) - record.offset;
    const auto move = [shift](Field& field) { field.offset += shift; };
    const auto moveAll = [&move](std::vector<Field>& fields) { std::for_each(fields.begin(), fields.end(), move); };
    record.offset += shift;
    if (auto* message = std::get_if<Message>(&record.payload)) {
        moveAll(message->arguments);
    } else if (auto* operation = std::get_if<Operation>(&record.payload)) {
        moveAll(operation->fields);
    } else if (auto* raw = std::get_if<Raw>(&record.payload)) {
        moveAll(raw->fields);
    } else if (auto* variable = std::get_if<Variable>(&record.payload)) {
        move(variable->value);
    } else if (auto* network = std::get_if<NetworkData>(&record.payload)) {
        move(network->data);
    }
}

std::vector<Diagnostic> diagnosticsInFile(const RecoveredBuffer& recovered, std::vector<Diagnostic> diagnostics)
{
    for (Diagnostic& diagnostic : diagnostics) {
        diagnostic.offset = diagnostic.source == Diagnostic::Source::SystemInfo
                                ? recovered.documentOffset + diagnostic.offset
                                : fileOffsetOf(recovered, diagnostic.offset);
        diagnostic.source = Diagnostic::Source::Log;
    }
    diagnostics.insert(diagnostics.begin(), recovered.diagnostics.begin(), recovered.diagnostics.end());
    return diagnostics;
}

Log readRecorderFile(const uint8_t* data, size_t size)
{
    RecoveredBuffer recovered = recoverBuffer(data, size);
    Log log = readRawParts(recovered.parts.data(), recovered.parts.size(),
                           recovered.document.empty() ? nullptr : recovered.document.data(),
                           recovered.document.size());
    for (Record& record : log.records) {
        moveToFile(recovered, record);
    }
    log.diagnostics = diagnosticsInFile(recovered, std::move(log.diagnostics));
    log.dataOffset = XDIAG_RECORDER_PARTS_OFFSET;
    return log;
}

} // namespace xdiag_reader
