// --grep matches the payload as the text output prints it. The matcher passes over records that cannot print a
// literal text without printing them; these tests hold it to the printed text itself, on records of every kind
// with escapes, cut texts, caller's types and deferred messages of every presentation.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grep_matcher.h"
#include "log_reader.h"
#include "record_fixture.h"
#include "text_printer.h"
#include "xdiag.h"
#include "xdiag.hpp"

namespace {

using namespace xdiag_reader;
using xdiag_dump::GrepMatcher;
using xdiag_dump::payloadText;

// One function writes a fixed set of trace records, and the fixture drains them, reads them back
// as a Log and keeps the printed payload of each record beside it. Both tests put GrepMatcher to
// the same records: one compares it with a plain substring search of the printed text over many
// generated needles, the other with a table of expected payloads. A record added to emit_records
// enters both tests, so any table pattern that its printed text holds needs that text in its
// expected list, at its place in log order.
xdiag_trace_channel g_channel{1, 7, 0, 0, 0, "test/grep", "grep matching"};

xdiag_trace_field field(uint16_t type, const void* data, uint16_t length) { return {length, type, data}; }

// Records of every kind the text output prints in its own way.
void emit_records()
{
    // The same 675 goes out as a message field, an operation id, a variable, a timeline sample and
    // a span's number, so a needle such as id=675 has to tell the labels apart and cannot go by
    // the digits alone.
    const uint32_t id = 675;
    // The second word prints first: these two come out as pair=0x00000007,0x1234abcd.
    const uint32_t pair[2] = {0x1234abcd, 7};
    const uint8_t bytes[] = {0x00, 0x41, 0x7f, 0xfe};
    const char text[] = "roi-center";
    // The text's length counts its terminating zero, yet the expected payload shows just
    // "roi-center".
    const xdiag_trace_field fields[] = {field(XDIAG_FIELD_ID, &id, 4), field(XDIAG_FIELD_TEXT, text, sizeof text),
                                        field(XDIAG_FIELD_PAIR, pair, 8), field(0x30, bytes, sizeof bytes)};
    xdiag_traceMessageArgs(&g_channel, "frame 7 done", 4, fields);
    xdiag_traceMessageArgs(&g_channel, "tab\there \"quoted\" back\\slash line\nend \x01 \x7f", 0, nullptr);
    xdiag_traceMessageArgs(&g_channel, "Latin-1 caf\xe9 and UTF-8 caf\xc3\xa9", 0, nullptr);
    xdiag_tracePrintf(&g_channel, "Exposure %d us, MODE=%s", 1169, "Auto");
    // The low half prints before the high half, so the table expects object=0x00000002:0x10b00000.
    const uint64_t object = 0x10b0000000000002ull;
    xdiag_traceOperationID(&g_channel, 0x201, &object, 675);
    xdiag_traceOperationName(&g_channel, 0x202, nullptr, "pattern", "roi-right");

    const int32_t negative = -451;
    const uint32_t large = 4000000000u;
    const float half = 0.5f;
    const double values[] = {1e20, std::numeric_limits<double>::infinity(), std::nan("")};
    const uint8_t odd[] = {0xde, 0xad, 0xbe};
    xdiag_traceVariable(&g_channel, "score", XDIAG_FIELD_SIGNED, 4, &negative);
    xdiag_traceVariable(&g_channel, "frames", XDIAG_FIELD_UNSIGNED, 4, &large);
    xdiag_traceVariable(&g_channel, "gain", XDIAG_FIELD_FLOAT, 4, &half);
    for (const double& value : values) {
        xdiag_traceVariable(&g_channel, "ratio", XDIAG_FIELD_FLOAT, 8, &value);
    }
    xdiag_traceVariable(&g_channel, "raw", 0x30, sizeof odd, odd);
    // The name prints in quotes with the equals sign after them, so this record does not hold the
    // text id=675 and is absent from that case's list.
    xdiag_traceVariable(&g_channel, "id", XDIAG_FIELD_ID, 4, &id);
    xdiag_traceVariableString8(&g_channel, "verdict", "pass\r\n");

    const char request[] = "GET /results/1 HTTP/1.1\r\nHost: cell\r\n";
    xdiag_traceIpData(&g_channel, 8080, 0x0a000005, 1, XDIAG_FIELD_TEXT, sizeof request - 1, sizeof request - 1,
                      request);
    // Here 1500 bytes are reported but 4 are handed over, which prints as total=1500 captured=4;
    // port 8080 shows up as first=0x00001f90.
    xdiag_traceIpData(&g_channel, 8080, 0x0a000005, 0, 0x10, 1500, sizeof bytes, bytes);

    // The timeline header and room for four samples share one aligned buffer. The capacity set
    // below has to agree with that room, and the three events stay under it.
    alignas(xdiag_trace_timeline) unsigned char block[sizeof(xdiag_trace_timeline) + 4 * sizeof(xdiag_trace_timelineSample)] = {};
    auto* timeline = reinterpret_cast<xdiag_trace_timeline*>(block);
    timeline->capacity = 4;
    xdiag_traceTimelineStart(&g_channel, timeline, "queue depth");
    for (int32_t value : {3, -2, 675}) {
        uint64_t now = 0;
        xdiag_trace_getTime64(&now);
        xdiag_traceTimelineEvent(&g_channel, timeline, value, &now);
    }
    xdiag_traceTimelineData(&g_channel, timeline);

    xdiag_traceSpanOpen(&g_channel, "acquire", 0);
    xdiag_traceSpanClose(&g_channel, "acquire", 0);
    xdiag_traceSpanOpen(&g_channel, "pattern \"x\"", 675);
    xdiag_traceRecordWithText(&g_channel, 0x30, "caller text\twith a tab");
    xdiag_traceRecordDataWithText(&g_channel, 0x31, bytes, sizeof bytes, "after data");
    xdiag_traceAllocateFree(&g_channel, 0xc0, 1, 0x100000, 0x4b000, 675);
    xdiag_traceSetTaskName(xdiag_trace_getCurrentThreadId(), "grep worker");

    // A made-up constant rather than a real object's address, so that {:p} prints 0x7ffd1234 in
    // every run and the table can name it.
    const void* address = reinterpret_cast<const void*>(uintptr_t(0x7ffd1234));
    // 2.25 lies exactly halfway between two one-digit results and prints as 2.2, so the needle
    // "took 2.2 ms" must match while "took 2.25" must not.
    XDIAG_MESSAGE(g_channel, "frame {} took {:.1f} ms on {}", 17, 2.25, "cam0");
    XDIAG_MESSAGE(g_channel, "{:x} {:X} {:#b} {:+} {:o}", 255, 255u, 5, 7, 8);
    XDIAG_MESSAGE(g_channel, "{} {} {} {:e} {:A}", 1e300, -std::numeric_limits<double>::infinity(), std::nan(""),
                  12345.678, 0.5f);
    XDIAG_MESSAGE(g_channel, "{} {:d} {} {:p}", true, false, 'q', address);
    // 80, 97 and 116 are the character codes of "Pat", and {:*^9} centres the three letters of
    // "mid" in nine places, giving ***mid***.
    XDIAG_MESSAGE(g_channel, "{:c}{:c}{:c} [{:*^9}] {}", 80, 97, 116, "mid", "tab\tquote\"");
    // Doubled braces print as single ones and the numbered arguments swap places, so the text
    // reads {} 2.5-a }{.
    XDIAG_MESSAGE(g_channel, "{{}} {1}-{0} }}{{", 'a', 2.5);
    // A format the reader does not take: the record prints raw.
    const char site[] = "{:q}\0f.cpp:1";
    // The argument list is a word holding the type in its upper half and the length 4 in its
    // lower, then the value 7, then the terminator. The site text has a zero byte inside it,
    // between format and place, so its length must come from sizeof; strlen would stop after the
    // format.
    const std::vector<uint8_t> list = xdiag_test::word_bytes({XDIAG_FIELD_SIGNED << 16 | 4, 7, XDIAG_FIELD_TERMINATOR});
    xdiag_traceDeferred(&g_channel, site, sizeof site, list.data(), uint16_t(list.size()));
    // An id as printed within a text, and the smallest id.
    xdiag_traceMessageArgs(&g_channel, "retry id=6751 later", 0, nullptr);
    xdiag_traceOperationID(&g_channel, 0x203, nullptr, 0);
}

class GrepMatching : public ::testing::Test {
protected:
    // The trace must be initialised before the first record is emitted and drained after the last;
    // each test gets its own log this way.
    void SetUp() override
    {
        ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
        emit_records();
        std::vector<uint8_t> parts;
        // The drained parts are joined in order because the reader is given one contiguous run of
        // bytes.
        for (const std::vector<uint8_t>& part : xdiag_test::drain_all()) {
            parts.insert(parts.end(), part.begin(), part.end());
        }
        log_ = readRawParts(parts.data(), parts.size(), nullptr, 0);
        // A log that was read only in part would shrink the matcher's input and the expected texts
        // alike, and the exhaustive test could then pass on fewer records than were written.
        ASSERT_TRUE(log_.clean());
        for (const Record& record : log_.records) {
            printed_.push_back(payloadText(log_, record));
        }
    }

    // The printed payloads of the records the matcher takes.
    std::vector<std::string> matching(const std::string& pattern, bool ignoreCase, bool regex) const
    {
        // Results come out in log order, which is the order the table's expected lists have to
        // follow.
        const GrepMatcher matcher(pattern, ignoreCase, regex);
        std::vector<std::string> shown;
        for (size_t i = 0; i < log_.records.size(); ++i) {
            if (matcher.matches(log_, log_.records[i])) {
                shown.push_back(printed_[i]);
            }
        }
        return shown;
    }

    Log log_;
    // Entry i is the payload of log_.records[i]; the tests index both with the same number.
    std::vector<std::string> printed_;
};

// The cast matters because tolower is undefined for negative char values, which bytes such as 0xe9
// become where char is signed. In the default "C" locale only ASCII letters change.
std::string lower(std::string text)
{
    for (char& c : text) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Turns "Auto" into "aUTO", so a needle cut from the output differs from it in every ASCII letter
// and can match only if case is really ignored.
std::string flipCase(std::string text)
{
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        c = char(std::islower(byte) ? std::toupper(byte) : std::tolower(byte));
    }
    return text;
}

// Every piece of every printed payload, and each piece with one character changed, is matched exactly where the
// printed text holds it: no record that prints the text is passed over, with or without -i.
TEST_F(GrepMatching, LiteralTextsMatchExactlyWhereThePrintedPayloadHoldsThem)
{
    // Raw control bytes and quotes, which the output escapes, and bytes the Latin-1 fallback converts.
    std::vector<std::string> needles = {"\t", "\n", "a\tb", "\x01", "\x7f", "\"", "\\", "\xe9", "caf\xc3\xa9"};
    for (const std::string& shown : printed_) {
        for (size_t length : {1, 2, 3, 5, 8}) {
            // Short pieces start at every byte, longer ones at every second byte, to limit the
            // number of needles. Pieces are cut by bytes, so some split a UTF-8 character in two.
            // A payload shorter than the piece yields none.
            for (size_t at = 0; at + length <= shown.size(); at += length <= 2 ? 1 : 2) {
                const std::string piece = shown.substr(at, length);
                needles.push_back(piece);
                if (length >= 3) {
                    std::string changed = piece;
                    // Replaces the middle character: "frame" becomes "frzme", and a z becomes y so
                    // that the piece always changes. The result may still occur in some payload,
                    // which is why the search below decides and no mismatch is assumed.
                    changed[length / 2] = changed[length / 2] == 'z' ? 'y' : 'z';
                    needles.push_back(changed);
                }
            }
        }
    }
    // std::unique drops only neighbouring duplicates, so the needles are sorted first.
    std::sort(needles.begin(), needles.end());
    needles.erase(std::unique(needles.begin(), needles.end()), needles.end());
    std::vector<std::string> lowered;
    for (const std::string& shown : printed_) {
        lowered.push_back(lower(shown));
    }
    for (bool ignoreCase : {false, true}) {
        for (const std::string& needle : needles) {
            const std::string asked = ignoreCase ? flipCase(needle) : needle;
            const GrepMatcher matcher(asked, ignoreCase, false);
            for (size_t i = 0; i < log_.records.size(); ++i) {
                // The reference answer is a bare substring search; with -i both sides are lowered
                // before it.
                const bool holds = ignoreCase ? lowered[i].find(lower(asked)) != std::string::npos
                                              : printed_[i].find(asked) != std::string::npos;
                ASSERT_EQ(matcher.matches(log_, log_.records[i]), holds)
                    << "needle [" << asked << "]" << (ignoreCase ? " -i" : "") << " on " << printed_[i];
            }
        }
    }
}

// An empty shown list means that no record may match.
struct GrepCase {
    const char* pattern;
    bool ignoreCase;
    bool regex;
    std::vector<std::string> shown; // the printed payloads that match
};

// Several needles are near misses of each other: id=6751 occurs only in the message text, id=6750
// nowhere, and y=675 only through the span's identity=675.
TEST_F(GrepMatching, NeedlesMatchTheFieldsAsPrinted)
{
    const GrepCase cases[] = {
        // ids, numbers and texts as the fields print them
        {"id=675", false, false,
         {"\"frame 7 done\" id=675 \"roi-center\" pair=0x00000007,0x1234abcd 0x0030[00417ffe]",
          "op=0x00000201 object=0x00000002:0x10b00000 id=675", "\"retry id=6751 later\""}},
        {"ID=67", true, false,
         {"\"frame 7 done\" id=675 \"roi-center\" pair=0x00000007,0x1234abcd 0x0030[00417ffe]",
          "op=0x00000201 object=0x00000002:0x10b00000 id=675", "\"retry id=6751 later\""}},
        {"id=6751", false, false, {"\"retry id=6751 later\""}},
        {"id=6750", false, false, {}},
        {"id=0", false, false, {"op=0x00000203 id=0"}},
        {"y=675", false, false, {"\"pattern \\\"x\\\"\" identity=675"}},
        {"\"roi-right\"", false, false, {"op=0x00000202 \"pattern\" \"roi-right\""}},
        {"\"score\"=-451", false, false, {"\"score\"=-451"}},
        {"=4000000000", false, false, {"\"frames\"=4000000000"}},
        {"=inf", false, false, {"\"ratio\"=inf"}},
        {"captured=4 ", false, false, {"total=1500 captured=4 first=0x00001f90 second=0x0a000005 0x0010[00417ffe]"}},
        // escapes as printed, never the raw bytes
        {"\\\"quoted\\\"", false, false, {"\"tab\\there \\\"quoted\\\" back\\\\slash line\\nend \\x01 \\x7f\""}},
        {"line\\nend", false, false, {"\"tab\\there \\\"quoted\\\" back\\\\slash line\\nend \\x01 \\x7f\""}},
        {"pass\\r\\n", false, false, {"\"verdict\"=\"pass\\r\\n\""}},
        {"caller text\\twith", false, false, {"\"caller text\\twith a tab\""}},
        // deferred messages as the reader formats them
        {"took 2.2 ms", false, false, {"\"frame 17 took 2.2 ms on cam0\""}},
        {"ff FF 0b101 +7 10", false, false, {"\"ff FF 0b101 +7 10\""}},
        {"Pat [***mid***]", false, false, {"\"Pat [***mid***] tab\\tquote\\\"\""}},
        {"true 0 q 0x7ffd1234", false, false, {"\"true 0 q 0x7ffd1234\""}},
        {"{} 2.5-a }{", false, false, {"\"{} 2.5-a }{\""}},
        {"took 2.25", false, false, {}}, // the argument as given, not as printed
        // -i and --regex
        {"mode=AUTO", true, false, {"\"Exposure 1169 us, MODE=Auto\""}},
        {"exposure", false, false, {}},
        {"CAFé", true, false, {"\"Latin-1 café and UTF-8 café\""}},
        {"^\"frame [0-9]+ ", false, true, {"\"frame 7 done\" id=675 \"roi-center\" pair=0x00000007,0x1234abcd 0x0030[00417ffe]",
                                             "\"frame 17 took 2.2 ms on cam0\""}},
        {"ROI-(LEFT|RIGHT)", true, true, {"op=0x00000202 \"pattern\" \"roi-right\""}},
    };
    for (const GrepCase& c : cases) {
        // The whole list is compared, so a missing, an extra or a misplaced record fails the case.
        EXPECT_EQ(matching(c.pattern, c.ignoreCase, c.regex), c.shown)
            << c.pattern << (c.ignoreCase ? " -i" : "") << (c.regex ? " --regex" : "");
    }
}

} // namespace
