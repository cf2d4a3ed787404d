// Message records: argument fields, the text cap, the field-list limit and formatted messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using namespace xdiag_test;

// Drives the message calls of the trace library and compares the records they leave with
// hand-built expectations. A test fills in descriptors or a format, calls through the fixture's
// channel, then reads back what was recorded; where nothing may be recorded, it compares the
// record count before and after. Direct message calls are expected to give flagged records, even
// with no fields, while formatted ones come out unflagged. The formatted calls depend on the
// channel's switch and on the system-wide active flag, so those tests set them first.
class Messages : public RecordCallTest {};

TEST_F(Messages, ArgumentFieldsFollowTheText)
{
    const uint8_t five[5] = {'v', 'w', 'x', 'y', 'z'};
    const uint8_t seven = 7;
    const std::vector<xdiag_trace_field> two = {{5, 0x0123, five}, {1, 0x0200, &seven}};
    const std::vector<xdiag_trace_field> empty = {{0, 0x0044, five}};
    // A size without data: the field is still expected at its full size, as three zero bytes.
    const std::vector<xdiag_trace_field> withoutData = {{3, 0x0045, nullptr}};
    struct Case {
        const char* what;
        const char* text;
        // Kept apart from the descriptors so that count and pointer can disagree: a count of -3 or
        // a null list must give a record with no fields, not a failed call.
        int32_t count;
        const xdiag_trace_field* fields;
        Expected expected;
    } cases[] = {
        {"null text, no fields", nullptr, 0, nullptr, {XDIAG_RECORD_MESSAGE, {}, true, {}}},
        {"negative count", "hi", -3, two.data(), {XDIAG_RECORD_MESSAGE, text_bytes("hi"), true, {}}},
        {"fields null, count positive", "hi", 2, nullptr, {XDIAG_RECORD_MESSAGE, text_bytes("hi"), true, {}}},
        {"zero-length field", nullptr, 1, empty.data(), {XDIAG_RECORD_MESSAGE, {}, true, {{0x0044, {}}}}},
        {"5-byte field", nullptr, 1, two.data(), {XDIAG_RECORD_MESSAGE, {}, true, {{0x0123, {'v', 'w', 'x', 'y', 'z'}}}}},
        {"text and two fields", "hello", 2, two.data(),
         {XDIAG_RECORD_MESSAGE, text_bytes("hello"), true, {{0x0123, {'v', 'w', 'x', 'y', 'z'}}, {0x0200, {7}}}}},
        {"field without data", "", 1, withoutData.data(), {XDIAG_RECORD_MESSAGE, text_bytes(""), true, {{0x0045, {0, 0, 0}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xdiag_traceMessageArgs(&channel, c.text, c.count, c.fields);
        expect_only(c.expected);
    }
}

TEST_F(Messages, FiveByteFieldTakesTwelveBytesAndTheListSixteen)
{
    // A field takes a 4-byte head and its data padded to a multiple of 4, so 4 + 8 = 12 here. The
    // terminator adds 4, which makes the list 16; the other 16 bytes are the record without text.
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    const xdiag_trace_field field{5, 0x0077, five};
    xdiag_traceMessageArgs(&channel, nullptr, 1, &field);
    const Record record = only_record();
    EXPECT_EQ(record.length, 16u + 16u);
}

TEST_F(Messages, TextIsCutAt32752BytesWithoutNul)
{
    // The NUL counts towards the cap: 31 characters short of nothing is lost at 32751, where 32751
    // + 1 fills it exactly. At 32752 the characters alone fill it and the NUL goes, so all three
    // cases store 32752 bytes.
    struct Case {
        size_t characters;
        bool keepsNul;
    } cases[] = {{32751, true}, {32752, false}, {40000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        const std::string text(c.characters, 'm');
        xdiag_traceMessageArgs(&channel, text.c_str(), 0, nullptr);
        const Record record = only_record();
        EXPECT_EQ(record.size, 32752u + 12u);
        EXPECT_EQ(record.fixed, text_bytes(text.substr(0, c.keepsNul ? c.characters : 32752), c.keepsNul));
        EXPECT_TRUE(record.flagged);
        EXPECT_TRUE(record.fields.empty());
    }
}

// The list is at most 65535 bytes; lists are multiples of 4, so 65532 is the largest written.
TEST_F(Messages, FieldListOf65536BytesOrMoreIsRefused)
{
    // Backs every descriptor that has data; its content doesn't matter, only the sizes do.
    static uint8_t large[65536];
    // 65524 + 4 for the head + 4 for the terminator = 65532. One byte more pads to 65528 and gives
    // 65536.
    const std::vector<xdiag_trace_field> widest = {{65524, 0x0010, large}};
    const std::vector<xdiag_trace_field> tooWide = {{65525, 0x0010, large}};
    // Fields without data still cost their 4-byte head: 16382 * 4 + 4 = 65532, and one more field
    // reaches 65536.
    const std::vector<xdiag_trace_field> manyEmpty(16382, xdiag_trace_field{0, 0x0011, nullptr});
    const std::vector<xdiag_trace_field> tooMany(16383, xdiag_trace_field{0, 0x0011, nullptr});
    // Each half would fit alone; together they take 2 * (4 + 32768) + 4 = 65548, so the limit
    // holds for the sum.
    const std::vector<xdiag_trace_field> twoHalves = {{32768, 0x0012, large}, {32768, 0x0012, large}};
    struct Case {
        const char* what;
        const std::vector<xdiag_trace_field>& fields;
        bool written;
    } cases[] = {
        {"one field, list 65532", widest, true},
        {"one field, list 65536", tooWide, false},
        {"16382 empty fields, list 65532", manyEmpty, true},
        {"16383 empty fields, list 65536", tooMany, false},
        {"two fields, list 65548", twoHalves, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = recordCount();
        xdiag_traceMessageArgs(&channel, "x", int32_t(c.fields.size()), c.fields.data());
        const std::vector<Record> written = records();
        EXPECT_EQ(written.size(), c.written ? 1u : 0u);
        // A record written opens a part, behind the part's anchor.
        EXPECT_EQ(recordCount(), before + (c.written ? 2u : 0u));
        // Guards front(), since the size check above doesn't stop the test when a record is
        // missing.
        if (c.written && !written.empty()) {
            EXPECT_EQ(written.front().fields.size(), c.fields.size());
        }
    }
}

TEST_F(Messages, FormattedMessageIsAPlainMessageRecord)
{
    channel.enabled = 1;
    xdiag_tracePrintf(&channel, "%s=%d", "level", 7);
    expect_only({XDIAG_RECORD_MESSAGE, text_bytes("level=7"), false, {}});
}

TEST_F(Messages, FormattedMessageIsCutAt255CharactersAndNul)
{
    // The argument pointers in the table point into this string, so it has to outlive the loop.
    channel.enabled = 1;
    const std::string long300(300, 'q');
    struct Case {
        const char* format;
        const char* argument;
        std::string stored;
    } cases[] = {
        {"%s", long300.c_str(), long300.substr(0, 255)},
        {"%s", long300.c_str() + 45, long300.substr(0, 255)}, // exactly 255: whole, with its NUL
        {"%s", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.size());
        xdiag_tracePrintf(&channel, c.format, c.argument);
        expect_only({XDIAG_RECORD_MESSAGE, text_bytes(c.stored), false, {}});
    }
}

TEST_F(Messages, SwitchedOffChannelIsNotFormatted)
{
    channel.enabled = 0;
    int reached = -1;
    const uint32_t before = recordCount();
    // %n stores the number of characters produced so far, so it reveals whether formatting ran at
    // all: reached stays -1 when the call returns before it, and becomes 2 after "ab".
    xdiag_tracePrintf(&channel, "ab%n", &reached);
    EXPECT_EQ(reached, -1) << "the format was evaluated";
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(recordCount(), before);

    channel.enabled = XDIAG_CHANNEL_ON_MARKED;
    xdiag_tracePrintf(&channel, "ab%n", &reached);
    EXPECT_EQ(reached, 2);
    EXPECT_EQ(only_record().text(), "ab");
}

TEST_F(Messages, FormattedMessageWhileInactiveIsNotRecorded)
{
    channel.enabled = 1;
    // Here the channel is on and only the system is inactive. The check below doesn't end the test
    // on failure, so the flag is set back either way.
    __xdiag_trace_system.active = 0;
    const uint32_t before = recordCount();
    xdiag_tracePrintf(&channel, "%d", 1);
    EXPECT_EQ(recordCount(), before);
    __xdiag_trace_system.active = 1;
    EXPECT_TRUE(records().empty());
}

} // namespace
