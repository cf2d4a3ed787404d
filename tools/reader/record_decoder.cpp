// Record framing and the layouts of the library's record kinds. Framing is checked before any content is
// interpreted, and every layout check names the record's offset, so a damaged log still shows all records up to
// the damage.
#include "record_decoder.h"

#include "log_pump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "xdiag.h"

namespace xdiag_reader {

namespace {

// `digits` is a minimum width, so hex(0x51, 4) gives "0x0051". The buffer holds the prefix, the
// eight digits of the largest 32-bit value and the NUL.
std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, unsigned(value));
    return text;
}

// Rounds up to the next multiple of 4: 5 gives 8, while 0 and 8 stay as they are.
size_t padded(size_t length) { return (length + 3) & ~size_t(3); }

// A used container goes back to the spares when it holds more storage than the spare it would replace.
template <typename Container>
void keepLarger(Container& spare, Container& used)
{
    // The swap moves contents along with the storage, so a spare may hold stale data. Whoever uses
    // a spare has to clear or overwrite it, as take() and readFields() do.
    if (used.capacity() > spare.capacity()) {
        spare.swap(used);
    }
}

// Hands the storage of the payload a record held before to the spares, for the payload decoded into it next.
struct Reclaim {
    PayloadSpares& spares;

    void keepField(Field& field) const
    {
        // A single field's buffer goes to the front slot, the first one readFields() fills. The
        // list can be empty here because takeFields() gives the whole list away.
        if (spares.fields.empty()) {
            spares.fields.emplace_back();
        }
        keepLarger(spares.fields.front().data, field.data);
    }
    // Nothing to reclaim, but std::visit needs an overload for every payload kind.
    void operator()(TimeSync&) const {}
    void operator()(Message& message) const
    {
        keepLarger(spares.text, message.text);
        keepLarger(spares.fields, message.arguments);
    }
    void operator()(Operation& operation) const { keepLarger(spares.fields, operation.fields); }
    void operator()(Variable& variable) const
    {
        keepLarger(spares.text, variable.name);
        keepField(variable.value);
    }
    void operator()(NetworkData& data) const { keepField(data.data); }
    void operator()(Timeline& timeline) const
    {
        keepLarger(spares.text, timeline.name);
        keepLarger(spares.samples, timeline.samples);
    }
    void operator()(Raw& raw) const
    {
        keepLarger(spares.words, raw.words);
        keepLarger(spares.tail, raw.tail);
        keepLarger(spares.fields, raw.fields);
    }
};

// Works on one record. The field list is first read into the spares, then the layout chosen by the
// record type moves what it needs out of them into the payload.
class Decoder {
public:
    Decoder(const RecordView& view, std::vector<Diagnostic>& diagnostics, PayloadSpares& spares)
        : view_(view), diagnostics_(diagnostics), spares_(spares)
    {
    }

    void run(Record& out)
    {
        // Copies the framing only; the old payload stays in `out` for the next step. decode()
        // reads type, flag, size and time from `out`, so this has to come first.
        frameOf(view_, out);
        // Must run before readFields() and decode(), which draw on the spares. Afterwards the old
        // payload holds leftovers until decode() assigns the new one.
        std::visit(Reclaim{spares_}, out.payload);
        const size_t fill = padded(view_.fixedLength) - view_.fixedLength;
        if (!zeroFill(view_.fixed + view_.fixedLength, fill)) {
            // The offset is that of the first fill byte, behind 16 bytes of record header and the
            // fixed part, whichever fill byte is non-zero.
            problem(view_.offset + 16 + view_.fixedLength, "non-zero byte in the zero fill behind a fixed part");
        }
        const size_t fieldCount = view_.flagged ? readFields() : 0;
        decode(out, view_.fixed, view_.fixedLength, fieldCount);
    }

private:
    void problem(uint64_t offset, const std::string& message)
    {
        diagnostics_.push_back({Diagnostic::Source::Log, offset, message});
    }

    static bool zeroFill(const uint8_t* bytes, size_t count)
    {
        return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
    }

    // The stream has framed the list: every field lies inside it and the terminator ends it. The fields go into
    // the spare list from its front, into the storage of the fields decoded there before; returns how many.
    size_t readFields()
    {
        // The list starts behind the padded fixed part: for a record at offset 100 with a 5-byte
        // fixed part, at 100 + 16 + 8 = 124.
        const uint64_t listOffset = view_.offset + 16 + padded(view_.fixedLength);
        ByteCursor list(view_.fields, view_.fieldsLength, listOffset);
        std::vector<Field>& fields = spares_.fields;
        // The spare list may be longer than this record's, with stale fields behind the new ones.
        // Only the returned count tells which entries belong to the record.
        for (size_t count = 0;; ++count) {
            const uint64_t at = list.offset();
            uint32_t word = 0;
            if (!list.readU32(word)) {
                return count;
            }
            // The upper half of the word is the type, the lower half the length without fill:
            // 0x00510008 is a field of type 0x51 with 8 bytes.
            const uint16_t type = uint16_t(word >> 16);
            const size_t length = word & 0xffffu;
            if (type == XDIAG_FIELD_END) {
                return count;
            }
            const uint8_t* bytes = nullptr;
            const uint8_t* fill = nullptr;
            if (!list.readBytes(length, bytes) || !list.readBytes(padded(length) - length, fill)) {
                return count;
            }
            if (!zeroFill(fill, padded(length) - length)) {
                problem(at + 4 + length, "non-zero byte in the zero fill behind a field");
            }
            if (count == fields.size()) {
                fields.emplace_back();
            }
            // `field` refers into the list and is taken after any growth, since emplace_back() can
            // move the elements.
            Field& field = fields[count];
            field.offset = at;
            field.type = type;
            field.data.assign(bytes, bytes + length);
            // A wrong length is only reported and the field is kept, so code that reads an ID or
            // pair value has to check the size itself, as decode() and variable() do.
            if ((type == XDIAG_FIELD_ID && length != 4) || (type == XDIAG_FIELD_PAIR && length != 8)) {
                problem(at, "field of type " + hex(type, 4) + " has length " + std::to_string(length) +
                                ", expected " + (type == XDIAG_FIELD_ID ? "4" : "8") + "; shown as bytes");
            }
        }
    }

    // The first `count` spare fields as a list of their own; the spares keep none.
    std::vector<Field> takeFields(size_t count)
    {
        // Returning early leaves the spare list and its storage in place for a later record.
        if (count == 0) {
            return {};
        }
        std::vector<Field> fields = std::move(spares_.fields);
        spares_.fields.clear();
        // Only ever shrinks, since readFields() grew the list to at least `count`; this drops
        // stale fields of earlier records.
        fields.resize(count);
        return fields;
    }

    template <typename Container>
    Container take(Container& spare)
    {
        // A moved-from container has unspecified contents, hence the clear of `spare`. Clearing
        // `taken` drops old contents but keeps the capacity, which is the point of reusing it.
        Container taken = std::move(spare);
        spare.clear();
        taken.clear();
        return taken;
    }

    // A case returns once its layout fits, or sets `problemText` and breaks to the raw form at the
    // end. Record types without a case leave the text empty and become raw without a diagnostic.
    void decode(Record& out, const uint8_t* fixed, size_t length, size_t fieldCount)
    {
        std::string problemText;
        switch (out.type) {
        case XDIAG_RECORD_TIMESYNC:
            if (!out.flagged && length == 0) {
                out.payload = TimeSync{out.time, out.thread, out.channel, view_.lostBefore};
                return;
            }
            problemText = "time-sync record with size " + std::to_string(out.size) +
                          (out.flagged ? " and a field list" : "") + ", expected size 12 and no fields";
            break;
        case XDIAG_RECORD_MESSAGE:
            out.payload = message(fixed, length, out.flagged, fieldCount);
            return;
        case XDIAG_RECORD_OPERATION:
            if (length == 4 || length == 12) {
                out.payload = operation(fixed, length, fieldCount);
                return;
            }
            problemText = "operation record with a fixed part of " + std::to_string(length) +
                          " bytes, expected 4 or 12";
            break;
        case XDIAG_RECORD_VARIABLE:
            // The count has to be checked before front() is used: the spare list can hold fields
            // of earlier records even when this one has none.
            if (out.flagged && fieldCount == 1) {
                out.payload = variable(fixed, length, std::move(spares_.fields.front()));
                return;
            }
            problemText = "variable record with " + std::to_string(fieldCount) +
                          (out.flagged ? " fields" : " fields and no field flag") + ", expected one field";
            break;
        case XDIAG_RECORD_IPDATA_FLAGGED:
        case XDIAG_RECORD_IPDATA:
            // The count comes first in the condition, so index 1 exists and belongs to this
            // record. The size check covers the two words networkData() reads from the pair.
            if (length == 4 && fieldCount == 2 && spares_.fields[1].type == XDIAG_FIELD_PAIR &&
                spares_.fields[1].data.size() == 8) {
                out.payload = networkData(out.type == XDIAG_RECORD_IPDATA_FLAGGED, fixed);
                return;
            }
            problemText = "network-data record that is not a 4-byte total length, a data field and a 0x51 field";
            break;
        case XDIAG_RECORD_TIMELINE:
            // The lower bound is tested first because the unsigned subtraction would wrap below
            // 48. A length of 64 passes with two samples.
            if (!out.flagged && length >= 48 && (length - 48) % 8 == 0) {
                out.payload = timeline(fixed, length);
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
        // The checks above take nothing from the spares unless they succeed, so the fields of a
        // misfit record are still there to be kept.
        out.payload = raw(fixed, length, fieldCount);
    }

    // Needs four readable bytes at `at`; callers have checked the length.
    static uint32_t word(const uint8_t* at)
    {
        uint32_t value = 0;
        ByteCursor(at, 4).readU32(value);
        return value;
    }

    // Text up to the first NUL of `length` bytes; `cut` when there is none.
    std::string text(const uint8_t* bytes, size_t length, bool& cut)
    {
        // Without a NUL, std::find returns the end and all bytes are taken. Zero bytes give an
        // empty text that does not count as cut.
        const uint8_t* nul = std::find(bytes, bytes + length, uint8_t(0));
        cut = length > 0 && nul == bytes + length;
        std::string out = take(spares_.text);
        out.assign(bytes, nul);
        return out;
    }

    Message message(const uint8_t* fixed, size_t length, bool flagged, size_t fieldCount)
    {
        Message out;
        out.text = text(fixed, length, out.cut);
        out.withArguments = flagged;
        out.arguments = takeFields(fieldCount);
        return out;
    }

    Operation operation(const uint8_t* fixed, size_t length, size_t fieldCount)
    {
        Operation out;
        out.code = word(fixed);
        // The object is set only for the 12-byte form; with 4 bytes there is just the code.
        if (length == 12) {
            out.object = std::array<uint32_t, 2>{word(fixed + 4), word(fixed + 8)};
        }
        out.fields = takeFields(fieldCount);
        return out;
    }

    // Keeps the field as it came and adds a number or a floating value when type and size allow
    // one; otherwise only the bytes are set.
    Variable variable(const uint8_t* fixed, size_t length, Field value)
    {
        Variable out;
        out.name = text(fixed, length, out.nameCut);
        const size_t size = value.data.size();
        if (value.type == XDIAG_FIELD_ID && size == 4) {
            // Widened without sign: 0xffffffff becomes 4294967295, not -1.
            out.number = int64_t(word(value.data.data()));
        } else if (value.type == XDIAG_FIELD_FLOAT && (size == 4 || size == 8)) {
            if (size == 4) {
                // Copied because the field's bytes need not be aligned for a float.
                float number = 0;
                std::memcpy(&number, value.data.data(), 4);
                out.floating = number;
            } else {
                double number = 0;
                std::memcpy(&number, value.data.data(), 8);
                out.floating = number;
            }
        } else if (value.type != XDIAG_FIELD_FLOAT && value.type != XDIAG_FIELD_TEXT && value.type != XDIAG_FIELD_PAIR &&
                   (size == 1 || size == 2 || size == 4 || size == 8)) {
            // The first byte is the lowest: bytes 34 12 give 0x1234.
            uint64_t bits = 0;
            for (size_t i = 0; i < size; ++i) {
                bits |= uint64_t(value.data[i]) << (8 * i);
            }
            // Moves the value's top bit to bit 63 so that the shift back extends the sign. The
            // byte 0xfe has shift 56 and becomes -2, or 254 when unsigned. The size check above
            // rules out 0, which would mean a shift by 64.
            const unsigned shift = unsigned(64 - 8 * size);
            out.numberUnsigned = value.type == XDIAG_FIELD_UNSIGNED;
            out.number = out.numberUnsigned ? int64_t(bits) : int64_t(bits << shift) >> shift;
        }
        // Moved last, since everything above reads from `value`.
        out.value = std::move(value);
        return out;
    }

    NetworkData networkData(bool flag, const uint8_t* fixed)
    {
        const std::vector<Field>& fields = spares_.fields;
        NetworkData out;
        out.flag = flag;
        out.totalLength = word(fixed);
        // The pair field holds the second value first.
        out.second = word(fields[1].data.data());
        out.first = word(fields[1].data.data() + 4);
        // Moves only the data field out; the pair field stays in the spares with its buffer.
        out.data = std::move(spares_.fields[0]);
        return out;
    }

    // The fixed part holds two words, a 32-byte name at 8, the start time at 40 with its low word
    // first, and 8-byte samples from 48. decode() has checked that the length fits this.
    Timeline timeline(const uint8_t* fixed, size_t length)
    {
        Timeline out;
        out.batch = word(fixed);
        out.reserved = word(fixed + 4);
        bool cut = false;
        // `cut` is dropped, so a name that fills all 32 bytes is kept whole and unmarked.
        out.name = text(fixed + 8, 32, cut);
        out.startTime = uint64_t(word(fixed + 44)) << 32 | word(fixed + 40);
        out.samples = take(spares_.samples);
        out.samples.reserve((length - 48) / 8);
        for (size_t at = 48; at + 8 <= length; at += 8) {
            TimelineSample sample;
            sample.time = word(fixed + at);
            sample.value = int32_t(word(fixed + at + 4));
            sample.fullTime = (out.startTime & 0xffffffff00000000ull) | sample.time;
            out.samples.push_back(sample);
        }
        return out;
    }

    // Splits the fixed part into words and up to three tail bytes: 10 bytes give two words and a
    // tail of 2.
    Raw raw(const uint8_t* fixed, size_t length, size_t fieldCount)
    {
        Raw out;
        out.words = take(spares_.words);
        out.words.reserve(length / 4);
        size_t at = 0;
        for (; at + 4 <= length; at += 4) {
            out.words.push_back(word(fixed + at));
        }
        out.tail = take(spares_.tail);
        out.tail.assign(fixed + at, fixed + length);
        out.fields = takeFields(fieldCount);
        return out;
    }

    // Held by reference, like the window bytes the view points to, so a decoder must not outlive
    // the call it is made for.
    const RecordView& view_;
    std::vector<Diagnostic>& diagnostics_;
    PayloadSpares& spares_;
};

} // namespace

void frameOf(const RecordView& view, Record& out)
{
    // Assigns just the RecordFrame base, so none of the view's window pointers reach the record
    // and its payload is left alone.
    static_cast<RecordFrame&>(out) = view;
}

void decodePayload(const RecordView& view, Record& out, std::vector<Diagnostic>& diagnostics, PayloadSpares& spares)
{
    // The decoder is a temporary; only `spares` carries storage from one call to the next.
    Decoder(view, diagnostics, spares).run(out);
}

} // namespace xdiag_reader
