// The JSON writers: pieces appended whole at any length, stored texts escaped so that every output parses and
// reads back as what was stored, the channel maps and task lists, and the first-failure rule.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "system_info_support.h"
#include "xdiag.h"

using xdiag_test::ByteVector;
using xdiag_test::Json;
using xdiag_test::member_names;
using xdiag_test::parse_json;

namespace {

// The top bit makes this negative as an int32_t, so it counts as a failure, and the unusual value
// tells an injected failure from the library's own statuses.
constexpr int32_t kInjected = int32_t(0x80770001);

// Initialises the library for each test and shuts it down afterwards. Extra channels take two
// steps: add_channel() stores the texts and an empty descriptor, then register_added() fills in
// the pointers and registers them. The fixture owns both, because the library goes on using the
// descriptors' addresses.
class JsonWriter : public ::testing::Test {
protected:
    JsonWriter()
    {
        // Room for 32 channels with two texts each. Growing past it would move the elements and
        // leave pointers to them dangling.
        texts_.reserve(64);
        channels_.reserve(32); // registered addresses must stay put
    }
    void SetUp() override { ASSERT_GE(xdiag_trace_init(0, nullptr), 0); }
    void TearDown() override
    {
        // An armed fault must not reach the shutdown. The shutdown itself runs before the members
        // are destroyed, while the registered descriptors still exist.
        xsys_fault_clear();
        xdiag_trace_shutdown();
    }

    // Registers a descriptor that lives as long as the fixture.
    xdiag_trace_channel& add_channel(const std::string& name, const std::string& description = "d")
    {
        texts_.push_back(name);
        texts_.push_back(description);
        // The name and description stay null until register_added() sets them.
        channels_.push_back(xdiag_trace_channel{0, 0, 1, 2, 0, nullptr, nullptr});
        return channels_.back();
    }
    // Passes every channel added so far, so add them all first: a second call would pass the
    // earlier ones again.
    void register_added()
    {
        std::vector<xdiag_trace_channel*> pointers;
        auto text = texts_.begin();
        for (xdiag_trace_channel& channel : channels_) {
            // Takes the texts in the order in which add_channel() stored them, name first and then
            // description.
            channel.name = (text++)->c_str();
            channel.description = (text++)->c_str();
            pointers.push_back(&channel);
        }
        ASSERT_GE(xdiag_trace_registerChannels(int32_t(pointers.size()), pointers.data()), 0);
    }

    std::vector<std::string> texts_;
    std::vector<xdiag_trace_channel> channels_;
};

// ---- Pieces ----------------------------------------------------------------------------------------------------

TEST_F(JsonWriter, PieceIsAppendedWholeAtEveryLength)
{
    // The text around the body adds six characters, so the pieces range from 6 to 70006
    // characters, with several just above 1024.
    for (size_t length : {size_t(0), size_t(1), size_t(1022), size_t(1023), size_t(1024), size_t(1025),
                          size_t(5000), size_t(70000)}) {
        ByteVector vector;
        // Existing content shows that a piece is appended and does not replace what is there.
        ASSERT_GE(xdiag_trace_writePrintf(vector.get(), "ab"), 0);
        const std::string body(length, 'x');
        EXPECT_GE(xdiag_trace_writePrintf(vector.get(), "<%s|%d>", body.c_str(), -12), 0) << length;
        EXPECT_EQ(vector.text(), "ab<" + body + "|-12>") << length;
    }
}

// Short pieces take two vector calls, long ones four; a failure at any of them leaves the vector as it was.
TEST_F(JsonWriter, FailedPieceAppendsNothing)
{
    struct Case {
        size_t length;
        int32_t failingCall;
    };
    for (const Case& c : {Case{10, 0}, Case{10, 1}, Case{3000, 0}, Case{3000, 1}, Case{3000, 2}, Case{3000, 3}}) {
        ByteVector vector;
        ASSERT_GE(xdiag_trace_writePrintf(vector.get(), "ab"), 0);
        const std::string body(c.length, 'y');
        // The second argument is the number of calls let through: 2 makes the third vector call
        // fail.
        ASSERT_EQ(xsys_fault_inject("vector", c.failingCall, 1, kInjected), 0);
        EXPECT_EQ(xdiag_trace_writePrintf(vector.get(), "%s", body.c_str()), kInjected)
            << c.length << " failing call " << c.failingCall;
        xsys_fault_clear();
        EXPECT_EQ(vector.text(), "ab") << c.length << " failing call " << c.failingCall;
    }
}

// ---- Escaping, seen through the description of a channel object -------------------------------------------------

struct EscapeCase {
    const char* stored;
    const char* written; // between the quotes
    const char* parsed;  // the value a JSON reader gets, as UTF-8
};

const EscapeCase kEscapeCases[] = {
    {"plain text/with.punctuation-_:;{}[]", "plain text/with.punctuation-_:;{}[]",
     "plain text/with.punctuation-_:;{}[]"},
    {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
    {"C:\\dir\\", "C:\\\\dir\\\\", "C:\\dir\\"},
    {"a\nb\tc\rd\be\ff", "a\\nb\\tc\\rd\\be\\ff", "a\nb\tc\rd\be\ff"},
    {"\x01\x1f\x7f", "\\u0001\\u001f\x7f", "\x01\x1f\x7f"},
    {"\",\"injected\":\"1", "\\\",\\\"injected\\\":\\\"1", "\",\"injected\":\"1"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
    // Bytes that start no valid UTF-8 sequence are read as Latin-1.
    {"\xff", "\\u00ff", "\xc3\xbf"},
    {"a\x80z", "a\\u0080z", "a\xc2\x80z"},
    {"\xe2\x82", "\\u00e2\\u0082", "\xc3\xa2\xc2\x82"},          // cut short by the end
    {"\xe2\x82x", "\\u00e2\\u0082x", "\xc3\xa2\xc2\x82x"},       // cut short by an ASCII byte
    {"\xc0\xaf", "\\u00c0\\u00af", "\xc3\x80\xc2\xaf"},          // overlong '/'
    {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "\xc3\xad\xc2\xa0\xc2\x80"}, // surrogate
    {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"}, // above U+10FFFF
    {"\xc3\xa9\xa9", "\xc3\xa9\\u00a9", "\xc3\xa9\xc2\xa9"},     // a stray continuation after a valid sequence
};

TEST_F(JsonWriter, StoredTextsAreEscapedAndReadBackAsStored)
{
    for (const EscapeCase& c : kEscapeCases) {
        // This descriptor is not registered; the writer works from the object it is given. The
        // switch 0x80000001 comes out as the signed number -2147483647.
        xdiag_trace_channel channel{int32_t(0x80000001), 7, 255, 0, 0, "x", c.stored};
        ByteVector vector;
        EXPECT_GE(xdiag_trace_writeChannel(vector.get(), "key", &channel), 0);
        EXPECT_EQ(vector.text(), std::string("\"key\":{\"id\":7,\"level\":255,\"visibility\":0,\"description\":\"") +
                                     c.written + "\",\"enabled\":-2147483647}")
            << c.stored;
        // With a key the output is a bare member, so it needs braces around it to become a
        // document.
        const Json object = parse_json("{" + vector.text() + "}");
        EXPECT_EQ(object["key"]["description"].get<std::string>(), c.parsed) << c.stored;
    }
}

// Thousands of characters that each widen to two or six bytes cross the writer's chunks.
TEST_F(JsonWriter, LongTextWithSpecialCharactersStaysWhole)
{
    std::string stored;
    std::string parsed;
    for (int i = 0; i < 3000; ++i) {
        // A thousand each of a quote, a control character and a three-byte character. Written out
        // they take 2, 6 and 3 bytes, about 11000 in all.
        stored += i % 3 == 0 ? "\"" : i % 3 == 1 ? "\x02" : "\xe2\x82\xac";
        parsed += i % 3 == 0 ? "\"" : i % 3 == 1 ? "\x02" : "\xe2\x82\xac";
    }
    // A start byte with nothing after it: the writer must not look past the end of the text, and
    // reads it as Latin-1.
    stored += "\xff";
    parsed += "\xc3\xbf";
    xdiag_trace_channel channel{0, 1, 0, 0, 0, "x", stored.c_str()};
    ByteVector vector;
    EXPECT_GE(xdiag_trace_writeChannel(vector.get(), nullptr, &channel), 0);
    EXPECT_EQ(parse_json(vector.text())["description"].get<std::string>(), parsed);
}

TEST_F(JsonWriter, ChannelObjectWithoutKeyAndForNullChannel)
{
    xdiag_trace_channel channel{0, 3, 4, 2, 1, "a/b", nullptr};
    ByteVector vector;
    // A null key gives the object alone, and a null description becomes an empty string.
    EXPECT_GE(xdiag_trace_writeChannel(vector.get(), nullptr, &channel), 0);
    EXPECT_EQ(vector.text(), "{\"id\":3,\"level\":4,\"visibility\":2,\"description\":\"\",\"enabled\":0}");
    ByteVector none;
    EXPECT_GE(xdiag_trace_writeChannel(none.get(), "k", nullptr), 0);
    EXPECT_EQ(none.text(), "\"k\":null");
}

// ---- Channel maps ------------------------------------------------------------------------------------------------

std::vector<std::string> builtin_keys()
{
    // Built from the catalogue macro, one push per entry, so the expected keys follow the
    // catalogue's own order. Slashes become underscores, as in the map's keys.
    std::vector<std::string> keys;
#define XDIAG_TEST_KEY(suffix, name, level, visibility, enabled, description) keys.push_back(name);
    XDIAG_BUILTIN_CHANNELS(XDIAG_TEST_KEY)
#undef XDIAG_TEST_KEY
    for (std::string& key : keys) {
        for (char& c : key) {
            c = c == '/' ? '_' : c;
        }
    }
    return keys;
}

TEST_F(JsonWriter, CompactMapListsTheBuiltinsInCatalogueOrder)
{
    ByteVector vector;
    EXPECT_GE(xdiag_trace_writeChannels(vector.get(), nullptr, 0), 0);
    const Json map = parse_json(vector.text());
    const std::vector<std::string> keys = builtin_keys();
    ASSERT_EQ(keys.size(), 101u);
    EXPECT_EQ(member_names(map), keys);
    EXPECT_EQ(keys.front(), "acq_cycle");
    EXPECT_EQ(keys.back(), "test_timing");
    for (size_t i = 0; i < keys.size(); ++i) {
        // Ids count from 1 in catalogue order, so acq_cycle has 1 and test_timing has 101.
        EXPECT_EQ(map[keys[i]].get<int>(), int(i + 1)) << keys[i];
    }
    // Parsing hides the spacing, so the raw text is checked too; rfind with position 0 tests for a
    // prefix.
    EXPECT_EQ(vector.text().rfind("{\"acq_cycle\":1,\"acq_cycleDetails\":2,", 0), 0u);
}

TEST_F(JsonWriter, FullMapCarriesEveryDescriptorField)
{
    add_channel("zz/full", "a \"quoted\" description");
    register_added();
    const int32_t marked = int32_t(0x80000001);
    // Changed after registration, so the map must show the descriptor's present values.
    channels_[0].enabled = marked;
    channels_[0].level = 255;
    channels_[0].visibility = 200;

    ByteVector vector;
    EXPECT_GE(xdiag_trace_writeChannels(vector.get(), "channels", 1), 0);
    const Json map = parse_json("{" + vector.text() + "}")["channels"];
    ASSERT_EQ(map.size(), 102u);
    EXPECT_EQ(map["acq_cycle"], Json::parse("{\"id\":1,\"level\":3,\"visibility\":0,"
                                            "\"description\":\"Image acquisition cycle\",\"enabled\":0}"));
    const Json& full = map["zz_full"];
    EXPECT_EQ(member_names(full), (std::vector<std::string>{"id", "level", "visibility", "description", "enabled"}));
    // The first channel added after the 101 built-in ones gets the next id.
    EXPECT_EQ(full["id"], 102);
    EXPECT_EQ(full["level"], 255);
    EXPECT_EQ(full["visibility"], 200);
    EXPECT_EQ(full["description"], "a \"quoted\" description");
    EXPECT_EQ(full["enabled"], -2147483647);
}

TEST_F(JsonWriter, ChannelKeyIsCutAt127CharactersThenEscaped)
{
    std::string longName;
    while (longName.size() < 200) {
        longName += "seg/";
    }
    longName.resize(200);
    // Of the 200 characters, 127 remain: 31 times "seg/" and a final "seg".
    std::string expectedLong = longName.substr(0, 127);
    for (char& c : expectedLong) {
        c = c == '/' ? '_' : c;
    }
    add_channel(longName);
    add_channel("q/\"x\\y\n");
    add_channel(std::string(126, 'u') + "\xc3\xa9"); // the cut splits the last character
    register_added();

    ByteVector vector;
    EXPECT_GE(xdiag_trace_writeChannels(vector.get(), "channelIDs", 0), 0);
    const Json map = parse_json("{" + vector.text() + "}")["channelIDs"];
    EXPECT_EQ(map[expectedLong], 102);
    // Just the slash is replaced; the quote, backslash and line feed are escaped and come back
    // from the parser unchanged.
    EXPECT_EQ(map["q_\"x\\y\n"], 103);
    // The cut leaves the lone byte c3, which is read as Latin-1 and so comes back as c3 83.
    EXPECT_EQ(map[std::string(126, 'u') + "\xc3\x83"], 104);
}

// ---- Task lists --------------------------------------------------------------------------------------------------

TEST_F(JsonWriter, EmptyTaskListsAreEmptyArrayAndObject)
{
    ByteVector tasks;
    EXPECT_GE(xdiag_trace_writeTaskInfo(tasks.get(), "tasks"), 0);
    EXPECT_EQ(tasks.text(), "\"tasks\":[]");
    ByteVector alone;
    EXPECT_GE(xdiag_trace_writeTaskInfo(alone.get(), nullptr), 0);
    EXPECT_EQ(alone.text(), "[]");
}

TEST_F(JsonWriter, TaskArrayHasPriorityForLiveThreadsOnly)
{
    uint32_t ended = 0;
    // The join makes sure that the thread has ended before it is named and listed.
    std::thread([&] { ended = xdiag_trace_getCurrentThreadId(); }).join();
    const uint32_t self = xdiag_trace_getCurrentThreadId();
    // Id 0 names the calling thread.
    ASSERT_GE(xdiag_traceSetTaskName(0, "main \"task\""), 0);
    ASSERT_GE(xdiag_traceSetTaskName(ended, "gone\\"), 0);

    ByteVector vector;
    EXPECT_GE(xdiag_trace_writeTaskInfo(vector.get(), nullptr), 0);
    const Json tasks = parse_json(vector.text());
    ASSERT_EQ(tasks.size(), 2u);
    int32_t priority = -1;
    ASSERT_GE(xsys_thread_getCurrentPriority(&priority), 0);
    EXPECT_EQ(tasks[0], (Json{{"id", self}, {"name", "main \"task\""}, {"priority", priority}}));
    // The name of an ended thread stays listed, but its entry has no priority member.
    EXPECT_EQ(tasks[1], (Json{{"id", ended}, {"name", "gone\\"}}));
}

TEST_F(JsonWriter, CompactMapIsOneMemberPerChannelEvenWhenNamesRepeat)
{
    add_channel("dup/name");
    add_channel("dup/name");
    register_added();
    ByteVector vector;
    EXPECT_GE(xdiag_trace_writeChannels(vector.get(), nullptr, 0), 0);
    const std::string text = vector.text();
    // Searched in the text, because a parsed object need not keep both members of the same name.
    // The closing brace pins them to the end of the map.
    EXPECT_NE(text.find(",\"dup_name\":102,\"dup_name\":103}"), std::string::npos) << text;
    parse_json(text);
}

// ---- First-failure rule ------------------------------------------------------------------------------------------

// The first piece ("{") fails; everything after it is still written and the failure is the result.
TEST_F(JsonWriter, FailureIsReportedWhileLaterPiecesAreStillWritten)
{
    ByteVector whole;
    ASSERT_GE(xdiag_trace_writeChannels(whole.get(), nullptr, 0), 0);
    ByteVector broken;
    ASSERT_EQ(xsys_fault_inject("vector", 0, 1, kInjected), 0);
    EXPECT_EQ(xdiag_trace_writeChannels(broken.get(), nullptr, 0), kInjected);
    // Just the opening brace is missing, so putting it back must give the complete output.
    EXPECT_EQ("{" + broken.text(), whole.text());

    ByteVector late;
    // Forty vector calls succeed and one fails in the middle of the map. The text is shorter, yet
    // the closing brace is still written.
    ASSERT_EQ(xsys_fault_inject("vector", 40, 1, kInjected), 0);
    EXPECT_EQ(xdiag_trace_writeChannels(late.get(), nullptr, 0), kInjected);
    EXPECT_LT(late.text().size(), whole.text().size());
    EXPECT_EQ(late.text().back(), '}');
}

TEST_F(JsonWriter, FailedLockWaitGivesEmptyListsAndItsStatus)
{
    // With a named task present, an empty task list can only result from the failed wait.
    ASSERT_GE(xdiag_traceSetTaskName(0, "named"), 0);
    struct Case {
        const char* name;
        int32_t (*write)(xstd_vector8*);
        const char* expected;
    };
    const Case cases[] = {
        {"compact", [](xstd_vector8* v) { return xdiag_trace_writeChannels(v, "k", 0); }, "\"k\":{}"},
        {"full", [](xstd_vector8* v) { return xdiag_trace_writeChannels(v, "k", 1); }, "\"k\":{}"},
        {"tasks", [](xstd_vector8* v) { return xdiag_trace_writeTaskInfo(v, "k"); }, "\"k\":[]"},
    };
    for (const Case& c : cases) {
        ByteVector vector;
        // Armed anew for each writer, as the single failure is used up by one wait.
        ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, kInjected), 0);
        EXPECT_EQ(c.write(vector.get()), kInjected) << c.name;
        // The brackets are written even without the lock, so the output keeps its shape.
        EXPECT_EQ(vector.text(), c.expected) << c.name;
    }
}

} // namespace
