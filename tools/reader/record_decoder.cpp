// Record framing and the layouts of the library's record kinds. Framing is checked before any content is
// interpreted, and every layout check names the record's offset, so a damaged log still shows all records up to
// the damage.
#include "record_decoder.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "xdiag.h"

namespace xdiag_reader {

namespace {

std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, unsigned(value));
    return text;
}

size_t padded(size_t length) { return (length + 3) & ~size_t(3); }

class Walker {
public:
    Walker(ByteCursor data, Log& log) : data_(data), log_(log) {}

    void run()
    {
        while (!data_.atEnd()) {
            if (!next()) {
                return;
            }
        }
    }

private:
    void problem(uint64_t offset, const std::string& message)
    {
        log_.diagnostics.push_back({Diagnostic::Source::Log, offset, message});
    }

    // A framing problem: nothing behind `offset` can be decoded.
    bool stop(uint64_t offset, const std::string& message)
    {
        problem(offset, message + "; decoding stops here, " + std::to_string(data_.remaining()) +
                            " bytes from offset " + std::to_string(data_.offset()) + " are not decoded");
        return false;
    }

    bool zeroFill(const uint8_t* bytes, size_t count) const
    {
        return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
    }

    bool next()
    {
        const uint64_t start = data_.offset();
        ByteCursor record = data_;
        Record out;
        out.offset = start;
        uint32_t header = 0;
        if (!record.readU32(header) || !record.readU32(out.time) || !record.readU32(out.thread) ||
            !record.readU32(out.channel)) {
            return stop(start, std::to_string(data_.remaining()) +
                                   " bytes left, too few for a record header (16 bytes)");
        }
        out.type = uint16_t(header >> 16);
        out.flagged = (header & XDIAG_FIELD_FLAG) != 0;
        out.size = uint16_t(header & XDIAG_RECORD_SIZE_MASK);
        if (out.size < 12) {
            return stop(start, "record of type " + hex(out.type, 4) + " has size " + std::to_string(out.size) +
                                   ", below the 12 bytes of its header");
        }
        const size_t fixedLength = out.size - 12u;
        const uint8_t* fixed = nullptr;
        const uint8_t* fill = nullptr;
        const size_t fillLength = padded(fixedLength) - fixedLength;
        if (!record.readBytes(fixedLength, fixed) || !record.readBytes(fillLength, fill)) {
            return stop(start, "record of type " + hex(out.type, 4) + " with a fixed part of " +
                                   std::to_string(fixedLength) + " bytes runs past the end of the data (" +
                                   std::to_string(data_.remaining()) + " bytes left)");
        }
        if (!zeroFill(fill, fillLength)) {
            problem(start + 16 + fixedLength, "non-zero byte in the zero fill behind a fixed part");
        }
        std::vector<Field> fields;
        if (out.flagged && !readFields(record, start, fields)) {
            return false;
        }
        data_ = record;
        decode(out, fixed, fixedLength, std::move(fields));
        log_.records.push_back(std::move(out));
        return true;
    }

    bool readFields(ByteCursor& record, uint64_t start, std::vector<Field>& fields)
    {
        for (;;) {
            const uint64_t at = record.offset();
            uint32_t word = 0;
            if (!record.readU32(word)) {
                return stop(at, "the field list of the record at offset " + std::to_string(start) +
                                    " runs past the end of the data before its terminator");
            }
            Field field;
            field.offset = at;
            field.type = uint16_t(word >> 16);
            const size_t length = word & 0xffffu;
            if (field.type == XDIAG_FIELD_END) {
                if (length != 0) {
                    return stop(at, "field list terminator (type 0xf0) with length " + std::to_string(length) +
                                        ", expected 0");
                }
                return true;
            }
            const size_t left = record.remaining();
            const uint8_t* bytes = nullptr;
            const uint8_t* fill = nullptr;
            if (!record.readBytes(length, bytes) || !record.readBytes(padded(length) - length, fill)) {
                return stop(at, "field of type " + hex(field.type, 4) + " and length " + std::to_string(length) +
                                    " runs past the end of the data (" + std::to_string(left) +
                                    " bytes left behind its field word)");
            }
            if (!zeroFill(fill, padded(length) - length)) {
                problem(at + 4 + length, "non-zero byte in the zero fill behind a field");
            }
            field.data.assign(bytes, bytes + length);
            if ((field.type == XDIAG_FIELD_ID && length != 4) || (field.type == XDIAG_FIELD_PAIR && length != 8)) {
                problem(at, "field of type " + hex(field.type, 4) + " has length " + std::to_string(length) +
                                ", expected " + (field.type == XDIAG_FIELD_ID ? "4" : "8") + "; shown as bytes");
            }
            fields.push_back(std::move(field));
        }
    }

    void decode(Record& out, const uint8_t* fixed, size_t length, std::vector<Field> fields)
    {
        std::string problemText;
        switch (out.type) {
        case XDIAG_RECORD_TIMESYNC:
            if (!out.flagged && length == 0) {
                timeSync(out);
                return;
            }
            problemText = "time-sync record with size " + std::to_string(out.size) +
                          (out.flagged ? " and a field list" : "") + ", expected size 12 and no fields";
            break;
        case XDIAG_RECORD_MESSAGE:
            out.payload = message(fixed, length, out.flagged, std::move(fields));
            count(out);
            return;
        case XDIAG_RECORD_OPERATION:
            if (length == 4 || length == 12) {
                out.payload = operation(fixed, length, std::move(fields));
                count(out);
                return;
            }
            problemText = "operation record with a fixed part of " + std::to_string(length) +
                          " bytes, expected 4 or 12";
            break;
        case XDIAG_RECORD_VARIABLE:
            if (out.flagged && fields.size() == 1) {
                out.payload = variable(fixed, length, std::move(fields.front()));
                count(out);
                return;
            }
            problemText = "variable record with " + std::to_string(fields.size()) +
                          (out.flagged ? " fields" : " fields and no field flag") + ", expected one field";
            break;
        case XDIAG_RECORD_IPDATA_FLAGGED:
        case XDIAG_RECORD_IPDATA:
            if (length == 4 && fields.size() == 2 && fields[1].type == XDIAG_FIELD_PAIR &&
                fields[1].data.size() == 8) {
                out.payload = networkData(out.type == XDIAG_RECORD_IPDATA_FLAGGED, fixed, std::move(fields));
                count(out);
                return;
            }
            problemText = "network-data record that is not a 4-byte total length, a data field and a 0x51 field";
            break;
        case XDIAG_RECORD_TIMELINE:
            if (!out.flagged && length >= 48 && (length - 48) % 8 == 0) {
                out.payload = timeline(fixed, length);
                count(out);
                return;
            }
            problemText = "timeline record with a fixed part of " + std::to_string(length) + " bytes" +
                          (out.flagged ? " and a field list" : "") + ", expected 48 + 8 per sample and no fields";
            break;
        default:
            break;
        }
        if (!problemText.empty()) {
            problem(out.offset, problemText + "; shown as raw words");
        }
        out.payload = raw(fixed, length, std::move(fields));
        if (out.type != XDIAG_RECORD_TIMESYNC) {
            count(out);
        } else {
            stamp(out);
        }
    }

    // Gives the record its full time and counts it towards the next time-sync record's sequence number.
    void count(Record& out)
    {
        stamp(out);
        ++log_.recordCount;
        ++sinceSync_;
    }

    void stamp(Record& out)
    {
        out.timeKnown = haveSync_;
        out.fullTime = uint64_t(upper_) << 32 | out.time;
        if (!haveSync_ && !warnedUnsynced_) {
            warnedUnsynced_ = true;
            problem(out.offset, "record before the first time-sync record: its time lacks the upper counter half");
        }
    }

    void timeSync(Record& out)
    {
        TimeSync sync;
        sync.lower = out.time;
        sync.upper = out.thread;
        sync.sequence = out.channel;
        if (haveSync_) {
            const uint32_t expected = uint32_t(lastSequence_ + sinceSync_);
            const uint32_t gap = sync.sequence - expected; // modulo 2^32: the counter wraps
            if (gap != 0 && gap < 0x80000000u) {
                sync.lostBefore = gap;
                log_.lost += gap;
            } else if (gap != 0) {
                problem(out.offset, "time-sync record numbers the next record " + std::to_string(sync.sequence) +
                                        ", but " + std::to_string(expected) +
                                        " follows from the records before it; no loss is counted");
            }
        } else {
            log_.firstSequence = sync.sequence;
        }
        haveSync_ = true;
        upper_ = sync.upper;
        lastSequence_ = sync.sequence;
        sinceSync_ = 0;
        out.timeKnown = true;
        out.fullTime = uint64_t(sync.upper) << 32 | sync.lower;
        out.payload = sync;
        ++log_.timeSyncCount;
    }

    static uint32_t word(const uint8_t* at)
    {
        uint32_t value = 0;
        ByteCursor(at, 4).readU32(value);
        return value;
    }

    // Text up to the first NUL of `length` bytes; `cut` when there is none.
    static std::string text(const uint8_t* bytes, size_t length, bool& cut)
    {
        const uint8_t* nul = std::find(bytes, bytes + length, uint8_t(0));
        cut = length > 0 && nul == bytes + length;
        return std::string(bytes, nul);
    }

    static Message message(const uint8_t* fixed, size_t length, bool flagged, std::vector<Field> fields)
    {
        Message out;
        out.text = text(fixed, length, out.cut);
        out.withArguments = flagged;
        out.arguments = std::move(fields);
        return out;
    }

    static Operation operation(const uint8_t* fixed, size_t length, std::vector<Field> fields)
    {
        Operation out;
        out.code = word(fixed);
        if (length == 12) {
            out.object = std::array<uint32_t, 2>{word(fixed + 4), word(fixed + 8)};
        }
        out.fields = std::move(fields);
        return out;
    }

    static Variable variable(const uint8_t* fixed, size_t length, Field value)
    {
        Variable out;
        out.name = text(fixed, length, out.nameCut);
        const size_t size = value.data.size();
        if (value.type == XDIAG_FIELD_ID && size == 4) {
            out.number = int64_t(word(value.data.data()));
        } else if (value.type != XDIAG_FIELD_TEXT && value.type != XDIAG_FIELD_PAIR &&
                   (size == 1 || size == 2 || size == 4 || size == 8)) {
            uint64_t bits = 0;
            for (size_t i = 0; i < size; ++i) {
                bits |= uint64_t(value.data[i]) << (8 * i);
            }
            const unsigned shift = unsigned(64 - 8 * size);
            out.number = int64_t(bits << shift) >> shift;
        }
        out.value = std::move(value);
        return out;
    }

    static NetworkData networkData(bool flag, const uint8_t* fixed, std::vector<Field> fields)
    {
        NetworkData out;
        out.flag = flag;
        out.totalLength = word(fixed);
        // The pair field holds the second value first.
        out.second = word(fields[1].data.data());
        out.first = word(fields[1].data.data() + 4);
        out.data = std::move(fields[0]);
        return out;
    }

    Timeline timeline(const uint8_t* fixed, size_t length) const
    {
        Timeline out;
        out.batch = word(fixed);
        out.reserved = word(fixed + 4);
        bool cut = false;
        out.name = text(fixed + 8, 32, cut);
        out.startTime = uint64_t(word(fixed + 44)) << 32 | word(fixed + 40);
        for (size_t at = 48; at + 8 <= length; at += 8) {
            TimelineSample sample;
            sample.time = word(fixed + at);
            sample.value = int32_t(word(fixed + at + 4));
            sample.fullTime = (out.startTime & 0xffffffff00000000ull) | sample.time;
            out.samples.push_back(sample);
        }
        return out;
    }

    static Raw raw(const uint8_t* fixed, size_t length, std::vector<Field> fields)
    {
        Raw out;
        size_t at = 0;
        for (; at + 4 <= length; at += 4) {
            out.words.push_back(word(fixed + at));
        }
        out.tail.assign(fixed + at, fixed + length);
        out.fields = std::move(fields);
        return out;
    }

    ByteCursor data_;
    Log& log_;
    bool haveSync_ = false;
    bool warnedUnsynced_ = false;
    uint32_t upper_ = 0;
    uint32_t lastSequence_ = 0;
    uint32_t sinceSync_ = 0;
};

} // namespace

void decodeRecords(ByteCursor data, Log& log)
{
    Walker(data, log).run();
}

} // namespace xdiag_reader
