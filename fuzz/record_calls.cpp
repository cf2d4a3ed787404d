// Fuzz target: the record calls, driven by bytes that choose the call, its lengths (up to and beyond every
// limit), its texts and its field lists, on a small buffer so that parts rotate and are overwritten. After each
// input every part is drained and must still be a well-formed record stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stream_check.h"
#include "xdiag.h"

namespace {

// Lengths that sit on the limits of the record format, and just beyond them.
constexpr uint32_t kEdgeLengths[] = {0,     1,     3,     4,     31,    32,    254,   255,   256,   4087,
                                     4088,  4089,  32748, 32751, 32752, 32753, 32755, 32756, 65531, 65532,
                                     65535, 65536, 70000, 0x7fffffffu, 0xffffffffu};
constexpr uint64_t kBufferSizes[] = {1024, 2048, 4096, 65536, 262144};
constexpr size_t kDataSize = 70000; // covers every length a call reads from its data

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    uint64_t u64() { return uint64_t(u32()) | uint64_t(u32()) << 32; }
    // Mostly small lengths, often the edge lengths, sometimes anything.
    uint32_t length()
    {
        const uint8_t kind = byte();
        if (kind < 128) {
            return kind & 63u;
        }
        if (kind < 224) {
            return kEdgeLengths[kind % (sizeof kEdgeLengths / sizeof kEdgeLengths[0])];
        }
        return u32();
    }
    // A text of a chosen length whose characters come from the input; null for a marker byte.
    const char* text(std::string& storage)
    {
        const uint32_t length = this->length();
        if (length == 0x7fffffffu) {
            return nullptr;
        }
        const uint32_t capped = length < 70000 ? length : 70000;
        storage.assign(capped, 'x');
        for (uint32_t i = 0; i < capped && i < 64 && !empty(); ++i) {
            const char c = char(byte());
            storage[i] = c == '\0' ? '0' : c;
        }
        return storage.c_str();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

uint8_t g_data[kDataSize];
xdiag_trace_channel g_channel = {1, 0, 3, 0, 0, "fuzz/records", "records driven by the fuzzer"};

// A block with room for the largest capacity the library uses, whatever capacity the input sets.
alignas(xdiag_trace_timeline) uint8_t g_timelineBytes[sizeof(xdiag_trace_timeline) +
                                                      XDIAG_TIMELINE_MAX_CAPACITY * sizeof(xdiag_trace_timelineSample)];
xdiag_trace_timeline& g_timeline = *reinterpret_cast<xdiag_trace_timeline*>(g_timelineBytes);

xdiag_trace_field field(Input& in)
{
    const uint32_t length = in.length();
    const uint16_t type = in.u16();
    return xdiag_trace_field{uint16_t(length), type, (in.byte() & 7) == 0 ? nullptr : g_data};
}

const xdiag_trace_channel* channel(Input& in)
{
    // Now and then no channel at all, which every call must refuse.
    return (in.byte() & 31) == 0 ? nullptr : &g_channel;
}

void one_call(Input& in)
{
    std::string text;
    std::string second;
    const xdiag_trace_channel* on = channel(in);
    switch (in.byte() % 20) {
    case 0: {
        const uint16_t type = in.u16();
        xdiag_traceRecordWithText(on, type, in.text(text));
        break;
    }
    case 1: {
        const uint16_t type = in.u16();
        const uint16_t length = uint16_t(in.length());
        xdiag_traceRecordDataWithText(on, type, g_data, length, in.text(text));
        break;
    }
    case 2: {
        xdiag_trace_field fields[12];
        const int32_t count = int32_t(in.byte() % 14) - 1;
        for (int32_t i = 0; i < count && i < 12; ++i) {
            fields[i] = field(in);
        }
        xdiag_traceMessageArgs(on, in.text(text), count < 12 ? count : 12, count < 0 ? nullptr : fields);
        break;
    }
    case 3: {
        const char* format = in.text(text);
        const unsigned value = in.u32();
        xdiag_tracePrintf(on, "%s %u", format != nullptr ? format : "", value);
        break;
    }
    case 4: {
        const xdiag_trace_field first = field(in);
        const xdiag_trace_field next = field(in);
        const uint8_t which = in.byte();
        const uint32_t code = in.u32();
        xdiag_traceOperation(on, code, (which & 4) ? g_data : nullptr, (which & 1) ? &first : nullptr,
                             (which & 2) ? &next : nullptr);
        break;
    }
    case 5: {
        const uint32_t code = in.u32();
        const void* object = (in.byte() & 1) ? g_data : nullptr;
        xdiag_traceOperationID(on, code, object, in.u32());
        break;
    }
    case 6: {
        const uint32_t code = in.u32();
        const char* name = in.text(text);
        xdiag_traceOperationName(on, code, nullptr, name, (in.byte() & 1) ? in.text(second) : nullptr);
        break;
    }
    case 7: {
        const char* name = in.text(text);
        const uint16_t type = in.u16();
        const uint32_t length = in.length();
        xdiag_traceVariable(on, name, type, length, g_data);
        break;
    }
    case 8: {
        const char* name = in.text(text);
        xdiag_traceVariableString8(on, name, in.text(second));
        break;
    }
    case 9: {
        const uint16_t type = in.u16();
        const uint32_t word = in.u32();
        const uint64_t first = in.u64();
        const uint64_t next = in.u64();
        xdiag_traceAllocateFree(on, type, word, first, next, in.u64());
        break;
    }
    case 10: {
        const uint32_t first = in.u32();
        const uint32_t secondValue = in.u32();
        const int32_t flag = int32_t(in.byte() & 1);
        const uint16_t type = (in.byte() & 1) ? XDIAG_FIELD_TEXT : in.u16();
        const uint64_t total = (in.byte() & 1) ? in.u64() : in.length();
        const uint64_t captured = in.length();
        xdiag_traceIpData(on, first, secondValue, flag, type, total, captured, g_data);
        break;
    }
    case 11:
        g_timeline.capacity = uint16_t(in.length());
        xdiag_traceTimelineStart(on, &g_timeline, in.text(text));
        break;
    case 12: {
        uint64_t time = 0;
        xdiag_trace_getTime64(&time);
        if (in.byte() & 1) {
            time += uint64_t(in.u32()) << 16;
        }
        const int32_t value = int32_t(in.u32());
        xdiag_traceTimelineEvent(on, &g_timeline, value, &time);
        break;
    }
    case 13:
        xdiag_traceTimelineData(on, &g_timeline);
        break;
    case 14: {
        // Records from an excluded thread are refused unless they have the exempt type.
        const uint32_t excluded = (in.byte() & 1) ? xdiag_trace_getCurrentThreadId() : 0;
        xdiag_trace_excludeThreads(excluded, 0);
        __atomic_store_n(&__xdiag_trace_system.traceExcludedThreads, int32_t(in.byte() & 1), __ATOMIC_RELAXED);
        break;
    }
    case 15:
        xdiag_fuzz::drain_and_check(__xdiag_trace_system.recordCount);
        break;
    case 16: {
        // Take one part out and leave it with the writer skipping it.
        uint32_t size = 0;
        uint8_t* data = nullptr;
        (void)xdiag_trace_getBuffer(&size, &data);
        xdiag_fuzz::PartSummary summary;
        std::string problem;
        if (size != 0 && !xdiag_fuzz::check_part(data, size, summary, &problem)) {
            xdiag_fuzz::fail(problem);
        }
        break;
    }
    case 17: {
        // A deferred message: a site text and a field list the input lays out, mostly well formed, sometimes not
        // (the record call must refuse any list that would not frame the stream).
        static const uint16_t kTypes[] = {XDIAG_FIELD_SIGNED, XDIAG_FIELD_UNSIGNED, XDIAG_FIELD_FLOAT,
                                          XDIAG_FIELD_BOOL,   XDIAG_FIELD_CHAR,     XDIAG_FIELD_POINTER,
                                          XDIAG_FIELD_TEXT,   XDIAG_FIELD_END};
        const char* site = in.text(text);
        std::vector<uint8_t> list;
        for (uint32_t fields = in.byte() % 6; fields > 0; --fields) {
            const uint8_t pick = in.byte();
            const uint32_t type = pick < 224 ? kTypes[pick % 8] : in.u16();
            const uint32_t length = in.length() & 0xffffu;
            const uint32_t word = type << 16 | length;
            list.insert(list.end(), reinterpret_cast<const uint8_t*>(&word), reinterpret_cast<const uint8_t*>(&word) + 4);
            list.insert(list.end(), g_data, g_data + length);
            // Zero fill as a list should have it, now and then not.
            const uint8_t fill = (in.byte() & 15) == 0 ? 0x5a : 0;
            list.insert(list.end(), ((length + 3) & ~3u) - length, fill);
        }
        if ((in.byte() & 7) != 0) {
            const uint32_t terminator = XDIAG_FIELD_TERMINATOR;
            list.insert(list.end(), reinterpret_cast<const uint8_t*>(&terminator),
                        reinterpret_cast<const uint8_t*>(&terminator) + 4);
        }
        const uint32_t siteLength = site == nullptr ? 0 : uint32_t(text.size() + (in.byte() & 1));
        xdiag_traceDeferred(on, site, uint16_t(siteLength), list.data(), uint16_t(list.size()));
        break;
    }
    case 18: {
        const uint64_t identity = (in.byte() & 1) ? in.u64() : 0;
        if (in.byte() & 1) {
            xdiag_traceSpanOpen(on, in.text(text), identity);
        } else {
            xdiag_traceSpanClose(on, in.text(text), identity);
        }
        break;
    }
    default:
        (void)xdiag_trace_init(kBufferSizes[in.byte() % (sizeof kBufferSizes / sizeof kBufferSizes[0])], nullptr);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (size_t i = 0; i < kDataSize; ++i) {
        g_data[i] = uint8_t(i * 131 + 7);
    }
    if (xdiag_trace_init(kBufferSizes[0], nullptr) < 0 || xdiag_trace_ready() < 0) {
        xdiag_fuzz::fail("initialisation failed");
    }
    xdiag_trace_channel* channels[] = {&g_channel};
    (void)xdiag_trace_registerChannels(1, channels);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    (void)xdiag_trace_init(kBufferSizes[in.byte() % (sizeof kBufferSizes / sizeof kBufferSizes[0])], nullptr);
    xdiag_trace_excludeThreads(0, 0);
    xdiag_fuzz::drain_and_check(__xdiag_trace_system.recordCount);
    for (int calls = 0; calls < 64 && !in.empty(); ++calls) {
        one_call(in);
    }
    xdiag_fuzz::drain_and_check(__xdiag_trace_system.recordCount);
    return 0;
}
