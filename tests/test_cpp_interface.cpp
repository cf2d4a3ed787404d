// The C++ interface as its records show it: a message's site and typed argument fields, spans closed on every way
// out of their scope, typed variables, channels that register on first use, and the record call's refusal of
// argument lists that would break the stream's framing.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "record_fixture.h"
#include "xdiag.hpp"

namespace {

using namespace xdiag_test;

// Emits records through the C++ header or the raw record call, reads the stored bytes back and
// compares record type, fixed part and typed fields with the expected ones. Tests on this fixture
// write to its channel and then call records(), only_record() or expect_only(); each sees what was
// recorded since the last such call, so the order of emitting and reading matters. The CppChannel
// tests initialise the library themselves and use global Channel objects, whose registration is
// what they check. The last test bypasses the header and hands argument lists straight to the
// record call.
class CppInterface : public RecordCallTest {};

std::vector<uint8_t> value_bytes(const void* value, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(value);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// The argument's type sets the number of bytes: bytes_of(int8_t(-5)) gives one byte, bytes_of(-5)
// gives sizeof(int). Callers therefore cast to the exact width the field should have.
template <typename T>
std::vector<uint8_t> bytes_of(T value)
{
    return value_bytes(&value, sizeof value);
}

// The fixed part up to its end: format, NUL, "file:line", NUL.
std::string site_of(const Record& record, std::string& format)
{
    // Built from the iterator range, so the NULs inside the fixed part stay in the string. From
    // "{}", NUL, "f.cpp:1", NUL, format becomes "{}", rest holds the 8 bytes behind the first NUL,
    // and the result is "f.cpp:1".
    const std::string all(record.fixed.begin(), record.fixed.end());
    format = all.substr(0, all.find('\0'));
    const std::string rest = all.substr(format.size() + 1);
    EXPECT_EQ(rest.back(), '\0');
    return rest.substr(0, rest.size() - 1);
}

enum class Colour : int16_t { red = -2, green = 7 };

TEST_F(CppInterface, MessageCarriesItsSiteAndOneTypedFieldPerArgument)
{
    const std::string name = "cam0";
    const int8_t small = -5;
    const uint64_t large = uint64_t(1) << 40;
    const void* address = &name;
    // On one line: which line of a macro call spanning several __LINE__ gives differs between compilers.
    const int line = __LINE__ + 1;
    XDIAG_MESSAGE(channel, "{} {} {:.1f} {} {} {} {} {}", small, large, 2.5f, name, Colour::green, true, 'x', address);
    const Record record = only_record();
    EXPECT_EQ(record.type, XDIAG_RECORD_DEFERRED);
    EXPECT_TRUE(record.flagged);
    std::string format;
    EXPECT_EQ(site_of(record, format), "test_cpp_interface.cpp:" + std::to_string(line));
    EXPECT_EQ(format, "{} {} {:.1f} {} {} {} {} {}");
    // Each field is expected at its argument's own width, not promoted as in a C variadic call:
    // 2.5f stays a float and int8_t(-5) one byte. Colour::green takes the enum's underlying
    // int16_t.
    const std::vector<ExpectedField> expected = {
        {XDIAG_FIELD_SIGNED, bytes_of(int8_t(-5))},
        {XDIAG_FIELD_UNSIGNED, bytes_of(uint64_t(1) << 40)},
        {XDIAG_FIELD_FLOAT, bytes_of(2.5f)},
        {XDIAG_FIELD_TEXT, text_bytes("cam0", false)},
        {XDIAG_FIELD_SIGNED, bytes_of(int16_t(7))},
        {XDIAG_FIELD_BOOL, {1}},
        {XDIAG_FIELD_CHAR, {'x'}},
        {XDIAG_FIELD_POINTER, bytes_of(reinterpret_cast<uintptr_t>(&name))},
    };
    ASSERT_EQ(record.fields.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(record.fields[i].type, expected[i].type) << "argument " << i;
        EXPECT_EQ(record.fields[i].data, expected[i].data) << "argument " << i;
    }
}

TEST_F(CppInterface, TextArgumentsOfEveryFormAreStoredWithoutNulAndCutAt1024Bytes)
{
    const std::string longText(1500, 'q');
    const char array[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}; // no NUL: the array's size bounds it
    const char* null = nullptr;
    // Each argument needs its own way to a length. For the unterminated array, a search for a NUL
    // would read past its 8 characters, so the array's size has to stop it.
    XDIAG_MESSAGE(channel, "{} {} {} {} {}", longText, std::string_view("view"), array, null, "lit");
    const Record record = only_record();
    ASSERT_EQ(record.fields.size(), 5u);
    EXPECT_EQ(record.fields[0].data, text_bytes(std::string(1024, 'q'), false));
    EXPECT_EQ(record.fields[1].data, text_bytes("view", false));
    EXPECT_EQ(record.fields[2].data, text_bytes("abcdefgh", false));
    // A null pointer still takes its place as an empty field, so the literal behind it stays
    // argument 4 and the format's fields keep their arguments.
    EXPECT_TRUE(record.fields[3].data.empty());
    EXPECT_EQ(record.fields[4].data, text_bytes("lit", false));
}

TEST_F(CppInterface, MessageOnAnOffChannelEvaluatesNothing)
{
    channel.enabled = 0;
    int evaluated = 0;
    // The increment is the probe: were the argument evaluated before the channel is tested,
    // evaluated would leave 0 even with no record written. The macro takes the channel as an
    // object or as a pointer, so both are tried.
    XDIAG_MESSAGE(channel, "{}", ++evaluated);
    XDIAG_MESSAGE(&channel, "{}", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(records().empty());
    channel.enabled = 1;
    XDIAG_MESSAGE(&channel, "{}", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(CppInterface, SpanClosesAtScopeEndAndWhenAnExceptionLeavesIt)
{
    {
        XDIAG_SPAN(channel, "acquire");
        xdiag_traceRecordWithText(&channel, 0x0c00, "inside");
    }
    try {
        XDIAG_SPAN(channel, "process");
        // Unwinding destroys the span before the handler runs, so its close is already recorded
        // when the catch block is entered.
        throw std::runtime_error("fails");
    } catch (const std::runtime_error&) {
    }
    const std::vector<Record> all = records();
    ASSERT_EQ(all.size(), 5u);
    const std::vector<std::pair<uint16_t, std::string>> expected = {
        {XDIAG_RECORD_SPAN_OPEN, "acquire"}, {0x0c00, "inside"}, {XDIAG_RECORD_SPAN_CLOSE, "acquire"},
        {XDIAG_RECORD_SPAN_OPEN, "process"}, {XDIAG_RECORD_SPAN_CLOSE, "process"}};
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].type, expected[i].first) << i;
        // Span records are unflagged and hold an 8-byte identity, 0 when none is given, followed
        // by the name. Of the 0x0c00 record just the type, and so its place in the order, is
        // compared.
        if (all[i].type != 0x0c00) {
            EXPECT_FALSE(all[i].flagged);
            EXPECT_EQ(all[i].fixed, concat(bytes_of(uint64_t(0)), text_bytes(expected[i].second))) << i;
        }
    }
}

TEST_F(CppInterface, SpanObjectKeepsItsIdentityClosesOnceAndMovesItsClose)
{
    xdiag::Span moved;
    {
        xdiag::Span span(channel, "frame", 0x1122334455667788ull);
        EXPECT_TRUE(span.open());
        moved = std::move(span);
        EXPECT_FALSE(span.open());
    }
    EXPECT_EQ(records().size(), 1u); // the open only: the moved-from span closes nothing
    moved.close();
    // The second close must be silent, or only_record() below would find two records. The open is
    // not among them, as records() above has already taken it.
    moved.close();
    const Record close = only_record();
    EXPECT_EQ(close.type, XDIAG_RECORD_SPAN_CLOSE);
    EXPECT_EQ(close.fixed, concat(bytes_of(uint64_t(0x1122334455667788ull)), text_bytes("frame")));
    // Switched off after the open, a span still writes its close, so the pair stays whole.
    {
        xdiag::Span span(channel, "late", 1);
        channel.enabled = 0;
    }
    EXPECT_EQ(records().size(), 2u);
    xdiag::Span off(channel, "never");
    EXPECT_FALSE(off.open());
}

TEST_F(CppInterface, VariablesOfEachTypeAreOneCall)
{
    struct Case {
        const char* name;
        void (*emit)(const xdiag_trace_channel&);
        uint16_t type;
        std::vector<uint8_t> value;
    };
    // The width follows the type handed in, except that long double is stored as a double. Short
    // texts are expected with a closing NUL, the 300-character one without. The view of "waiting"
    // with length 4 must give "wait", so its length bounds it and not the literal's NUL. The
    // temporary string behind the long view lives until the full expression ends, so the view is
    // still valid during the call.
    const Case cases[] = {
        {"int", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", -3); }, XDIAG_FIELD_SIGNED,
         bytes_of(int32_t(-3))},
        {"unsigned", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", uint16_t(9)); },
         XDIAG_FIELD_UNSIGNED, bytes_of(uint16_t(9))},
        {"double", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", 0.25); }, XDIAG_FIELD_FLOAT,
         bytes_of(0.25)},
        {"long double", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", 0.5L); }, XDIAG_FIELD_FLOAT,
         bytes_of(0.5)},
        {"bool", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", false); }, XDIAG_FIELD_BOOL, {0}},
        {"enum", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", Colour::red); }, XDIAG_FIELD_SIGNED,
         bytes_of(int16_t(-2))},
        {"text", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", std::string("idle")); },
         XDIAG_FIELD_TEXT, text_bytes("idle")},
        {"literal", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", "busy"); }, XDIAG_FIELD_TEXT,
         text_bytes("busy")},
        {"view", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", std::string_view("waiting", 4)); },
         XDIAG_FIELD_TEXT, text_bytes("wait")},
        {"long view",
         [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", std::string_view(std::string(300, 'w'))); },
         XDIAG_FIELD_TEXT, text_bytes(std::string(300, 'w'), false)},
        {"null text", [](const xdiag_trace_channel& c) { xdiag::variable(c, "v", static_cast<const char*>(nullptr)); },
         XDIAG_FIELD_TEXT, {}},
    };
    for (const Case& c : cases) {
        c.emit(channel);
        expect_only({XDIAG_RECORD_VARIABLE, text_bytes("v"), true, {{c.type, c.value}}});
        // expect_only() is not given the case's name, so it is added here; FAIL returns, and the
        // cases behind a failed one do not run.
        if (HasFailure()) {
            FAIL() << c.name;
        }
    }
}

TEST_F(CppInterface, ThreadNameGoesToTheTaskTable)
{
    ASSERT_GE(xdiag::set_thread_name("camera"), 0);
    const char* name = nullptr;
    xdiag_trace_getTaskNameById(xdiag_trace_getCurrentThreadId(), &name);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "camera");
}

// Constructing these globals must not register them; the first use after initialisation does.
// g_declared gives its level and is on by default, while g_early leaves both out and is off by
// default.
xdiag::Channel g_declared{"test/declared", "A channel declared in C++", 4, 1, true};
xdiag::Channel g_early{"test/early", "Used before initialisation"};

TEST(CppChannel, RegistersOnFirstUseAfterInitialisationOnly)
{
    // Before initialisation the channel is off and stays unregistered, so the registry built by init keeps it.
    EXPECT_FALSE(g_early.on());
    ASSERT_GE(xdiag_trace_init(1u << 16, nullptr), 0);
    xdiag_trace_channel* found = nullptr;
    xdiag_trace_getChannelByName("test/declared", &found);
    EXPECT_EQ(found, nullptr) << "nothing registers before its first use";
    EXPECT_TRUE(g_declared.on()) << "on by its default";
    xdiag_trace_getChannelByName("test/declared", &found);
    ASSERT_EQ(found, g_declared.descriptor());
    // The first id behind the built-in ones: g_early was asked before initialisation and took
    // none.
    EXPECT_EQ(found->id, XDIAG_BUILTIN_CHANNEL_COUNT + 1);
    EXPECT_EQ(found->level, 4);
    // Registered once: later uses leave the registry alone, and switching reaches the object.
    EXPECT_TRUE(g_declared.on());
    int32_t count = 0;
    xdiag_trace_getChannels(&count, nullptr);
    EXPECT_EQ(count, XDIAG_BUILTIN_CHANNEL_COUNT + 1);
    ASSERT_GE(xdiag_trace_enableChannelsByName("test/declared", 0), 0);
    EXPECT_FALSE(g_declared.on());
    EXPECT_FALSE(g_early.on()) << "off by its default once registered";
    xdiag_trace_getChannelByName("test/early", &found);
    EXPECT_EQ(found, g_early.descriptor());
    // Takes away what is recorded so far, so the part drained below holds the new message and
    // otherwise records of the library's own, which are filtered out.
    drain_all();
    ASSERT_GE(xdiag_trace_enableChannelsByName("test/early", 1), 0);
    XDIAG_MESSAGE(g_early, "on {}", 1);
    const std::vector<std::vector<uint8_t>> parts = drain_all();
    ASSERT_FALSE(parts.empty());
    const std::vector<Record> all = without_library_records(walk_part(parts[0].data(), parts[0].size()));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].channel, uint32_t(g_early.descriptor()->id));
}

xdiag::Channel g_contended{"test/contended", "First used by many threads at once", 3, 2, true};

TEST(CppChannel, ThreadsThatUseItFirstAtOnceRegisterItOnce)
{
    ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Spinning on one flag lets the threads reach the first use together, instead of each
            // finding the channel registered by the one started before it.
            while (!go.load()) {
            }
            for (int n = 0; n < 100; ++n) {
                XDIAG_MESSAGE(g_contended, "thread {} message {}", i, n);
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    int32_t count = 0;
    xdiag_trace_getChannels(&count, nullptr);
    EXPECT_EQ(count, XDIAG_BUILTIN_CHANNEL_COUNT + 1);
    EXPECT_EQ(g_contended.descriptor()->id, XDIAG_BUILTIN_CHANNEL_COUNT + 1);
    EXPECT_TRUE(g_contended.on());
}

// The record call's own check: lists handed in by other callers than the header must frame the stream.
TEST_F(CppInterface, DeferredRecordRefusesListsThatDoNotFrameTheStream)
{
    // sizeof counts the NUL inside the literal and the one the compiler adds: 2 + 1 + 7 + 1 = 11
    // bytes, format and site each closed by a NUL.
    const char site[] = "{}\0f.cpp:1";
    struct Case {
        const char* name;
        std::vector<uint8_t> list;
    };
    // A field's head word has the type in the upper 16 bits and the byte count in the lower 16;
    // its data is filled with zeros to whole words. The text of 9 bytes would take 12, but 8 are
    // left behind its head, terminator included. In 0x01636261 the low three bytes are "abc" and
    // the fourth, the fill, is 1.
    const Case refused[] = {
        {"empty", {}},
        {"no terminator", word_bytes({XDIAG_FIELD_SIGNED << 16 | 4, 5})},
        {"field overruns the list", word_bytes({XDIAG_FIELD_TEXT << 16 | 9, 0, XDIAG_FIELD_TERMINATOR})},
        {"bytes behind the terminator", word_bytes({XDIAG_FIELD_TERMINATOR, 0})},
        {"terminator type with a length", word_bytes({XDIAG_FIELD_END << 16 | 4, 0, XDIAG_FIELD_TERMINATOR})},
        {"not whole words", {0, 0, 0xf0, 0, 0}},
        {"fill behind a field not zero", word_bytes({XDIAG_FIELD_TEXT << 16 | 3, 0x01636261, XDIAG_FIELD_TERMINATOR})},
    };
    for (const Case& c : refused) {
        xdiag_traceDeferred(&channel, site, sizeof site, c.list.data(), uint16_t(c.list.size()));
        EXPECT_TRUE(records().empty()) << c.name;
    }
    const std::vector<uint8_t> list = word_bytes({XDIAG_FIELD_SIGNED << 16 | 4, 5, XDIAG_FIELD_TERMINATOR});
    // The list is a good one here, so the refusal is due to the missing site; the next call passes
    // the same list with a site and is recorded.
    xdiag_traceDeferred(&channel, nullptr, 4, list.data(), uint16_t(list.size()));
    EXPECT_TRUE(records().empty()) << "no site";
    xdiag_traceDeferred(&channel, site, sizeof site, list.data(), uint16_t(list.size()));
    expect_only({XDIAG_RECORD_DEFERRED, value_bytes(site, sizeof site), true,
                 {{XDIAG_FIELD_SIGNED, bytes_of(int32_t(5))}}});
    const std::vector<uint8_t> text = word_bytes({XDIAG_FIELD_TEXT << 16 | 3, 0x00636261, XDIAG_FIELD_TERMINATOR});
    xdiag_traceDeferred(&channel, site, sizeof site, text.data(), uint16_t(text.size()));
    expect_only({XDIAG_RECORD_DEFERRED, value_bytes(site, sizeof site), true, {{XDIAG_FIELD_TEXT, text_bytes("abc", false)}}});
}

} // namespace
