// The cached system-information block: its layout, when it is rebuilt and when it is kept, the getters in each
// state of the library, host identity, signals and subsystems, and failures that leave the block stale.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system_info_support.h"
#include "xdiag.h"

using xdiag_test::ByteVector;
using xdiag_test::Json;
using xdiag_test::parse_json;

namespace {

constexpr int32_t kInjected = int32_t(0x80770003);
// The outputs start with values a getter would not produce, so an output left alone can be told
// from one set to null or zero. The address must not be read from.
const uint8_t* const kUntouchedBlock = reinterpret_cast<const uint8_t*>(uintptr_t(0x1234));
constexpr int32_t kUntouchedSize = 12345;

// Copies the four bytes instead of casting the pointer, so the address needs no particular
// alignment. The word is taken in the byte order of the machine.
uint32_t word_at(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// One answer of the block getter. The data is borrowed from the library and not copied, so a later
// rebuild may replace what it points to. text() and document() need a real block: the starting
// address and null must not reach them.
struct Block {
    int32_t status = 0;
    int32_t size = kUntouchedSize;
    const uint8_t* data = kUntouchedBlock;
    // The block holds a tag word, a length word and then the text at offset 8. The length includes
    // the closing NUL, hence the minus one.
    std::string text() const { return std::string(reinterpret_cast<const char*>(data) + 8, word_at(data + 4) - 1); }
    Json document() const { return parse_json(text()); }
};

Block get_block()
{
    Block block;
    block.status = xdiag_trace_getSystemInfo(&block.size, &block.data);
    return block;
}

// Runs the stream form of the getter into a memory stream and returns what arrived there. The
// status goes out through the pointer, so callers can look at text and status separately.
std::string stream_text(int32_t* status)
{
    xstd_stream* stream = nullptr;
    EXPECT_EQ(xstd_memoryStream_new(&stream), 0);
    *status = xdiag_trace_writeSystemInfoJSON(stream);
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(xstd_memoryStream_getBytes(stream, &bytes, &size), 0);
    // The bytes belong to the stream, so they are copied before it is closed.
    std::string text(reinterpret_cast<const char*>(bytes), size);
    xstd_stream_close(stream);
    return text;
}

// All three getters refuse with `status` and touch none of their outputs.
void expect_getters_refuse(int32_t status, const char* state)
{
    const Block block = get_block();
    EXPECT_EQ(block.status, status) << state;
    EXPECT_EQ(block.size, kUntouchedSize) << state;
    EXPECT_EQ(block.data, kUntouchedBlock) << state;
    ByteVector vector;
    // The vector starts with some text, so the check below notices both an append and a clearing
    // by a getter that refuses.
    ASSERT_EQ(xdiag_trace_writePrintf(vector.get(), "kept"), 0);
    EXPECT_EQ(xdiag_trace_getSystemInfoJSON(vector.get()), status) << state;
    EXPECT_EQ(vector.text(), "kept") << state;
    int32_t streamStatus = 0;
    EXPECT_EQ(stream_text(&streamStatus), "") << state;
    EXPECT_EQ(streamStatus, status) << state;
}

// Unlike a fixture that sets the library up, this one leaves that to each test, because several of
// them depend on what happens before initialisation or on the order of the two steps. Those that
// do not care call bring_up().
class SystemInfoCache : public ::testing::Test {
protected:
    void TearDown() override
    {
        xsys_fault_clear();
        xdiag_trace_udpPort = 0;
        xdiag_trace_shutdown();
    }
    static void bring_up()
    {
        ASSERT_GE(xdiag_trace_init(4096, nullptr), 0);
        ASSERT_GE(xdiag_trace_ready(), 0);
    }
    // Reads the flag directly, since asking a getter would itself rebuild a stale block and hide
    // the state.
    static int32_t valid() { return __xdiag_trace_system.systemInfoValid; }
};

TEST_F(SystemInfoCache, GettersInEveryStateOfTheLibrary)
{
    expect_getters_refuse(XDIAG_E_NOT_INITIALIZED, "loaded");
    EXPECT_EQ(xdiag_trace_saveSystemInfo(), XDIAG_E_NOT_INITIALIZED);

    // Readiness without initialisation is not enough: the getters answer as they did before it.
    ASSERT_GE(xdiag_trace_ready(), 0);
    expect_getters_refuse(XDIAG_E_NOT_INITIALIZED, "ready only");
    EXPECT_EQ(xdiag_trace_saveSystemInfo(), XDIAG_E_NOT_INITIALIZED);

    // Ready came first: initialisation leaves the block stale and the first request builds it.
    ASSERT_GE(xdiag_trace_init(4096, nullptr), 0);
    EXPECT_EQ(valid(), 0);
    const Block block = get_block();
    EXPECT_GE(block.status, 0);
    ASSERT_NE(block.data, kUntouchedBlock);
    EXPECT_EQ(block.document()["$type"], "TraceSystemInfo");

    ASSERT_EQ(xdiag_trace_shutdown(), 0);
    expect_getters_refuse(XDIAG_E_NOT_INITIALIZED, "shut down");

    // Initialised, not ready: success and no block.
    ASSERT_GE(xdiag_trace_init(4096, nullptr), 0);
    // Saving at this point reports success although nothing is built, so callers cannot take the
    // status as proof of a block. The flag stays 0.
    EXPECT_GE(xdiag_trace_saveSystemInfo(), 0);
    EXPECT_EQ(valid(), 0);
    const Block none = get_block();
    EXPECT_GE(none.status, 0);
    // Here the outputs are written, with zero and null, in contrast to the refusals above, which
    // leave them alone.
    EXPECT_EQ(none.size, 0);
    EXPECT_EQ(none.data, nullptr);
    ByteVector vector;
    EXPECT_GE(xdiag_trace_getSystemInfoJSON(vector.get()), 0);
    EXPECT_EQ(vector.text(), "");
    // Starts negative, so the check on success below holds only if the call wrote a status.
    int32_t streamStatus = -1;
    EXPECT_EQ(stream_text(&streamStatus), "");
    EXPECT_GE(streamStatus, 0);

    // Initialisation came first: readiness builds the first block.
    ASSERT_GE(xdiag_trace_ready(), 0);
    // Looked at before any getter runs, so it is readiness that built the block and not a request.
    EXPECT_EQ(valid(), 1);
}

TEST_F(SystemInfoCache, BlockLayoutAndTheThreeFormsAgree)
{
    bring_up();
    const Block first = get_block();
    ASSERT_GE(first.status, 0);
    const Block second = get_block();
    // The same address twice means that the second request was served from the cache.
    EXPECT_EQ(second.data, first.data);
    EXPECT_EQ(second.size, first.size);

    EXPECT_EQ(word_at(first.data), XDIAG_SYSINFO_TAG);
    const uint32_t length = word_at(first.data + 4);
    EXPECT_EQ(first.size % 4, 0);
    // The total is rounded up to a multiple of four. A text of 101 bytes has length 102 with its
    // NUL, and (8 + 102 + 3) / 4 * 4 gives 112.
    EXPECT_EQ(uint32_t(first.size), (8 + length + 3) / 4 * 4);
    // The text starts at offset 8 and the length counts the NUL, so 7 + length is the position of
    // the NUL itself. The loop checks it together with the fill.
    for (int32_t i = int32_t(7 + length); i < first.size; ++i) {
        EXPECT_EQ(first.data[i], 0) << i;
    }
    const std::string text = first.text();
    // A NUL inside the text would end it early for readers that treat it as a C string.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    first.document();

    ByteVector vector;
    EXPECT_GE(xdiag_trace_getSystemInfoJSON(vector.get()), 0);
    // The vector and the stream receive the bare text, without the two header words, the NUL or
    // the fill.
    EXPECT_EQ(vector.text(), text);
    int32_t streamStatus = -1;
    EXPECT_EQ(stream_text(&streamStatus), text);
    EXPECT_GE(streamStatus, 0);
}

// NUL and fill are 4 - T mod 4 bytes for a text of T bytes (100 -> 112, 103 -> 112, 104 -> 116).
TEST_F(SystemInfoCache, ZeroFillForEveryTextLengthModuloFour)
{
    bring_up();
    std::set<uint32_t> remainders;
    // Names of 10 to 13 plain letters make the document grow by one byte per round, so four rounds
    // meet each remainder once. The set below confirms it.
    for (size_t extra = 0; extra < 4; ++extra) {
        ASSERT_GE(xdiag_trace_setHostName(std::string(10 + extra, 'h').c_str(), nullptr), 0);
        const Block block = get_block();
        ASSERT_GE(block.status, 0);
        const uint32_t textLength = word_at(block.data + 4) - 1;
        remainders.insert(textLength % 4);
        // The added part is 1 to 4 bytes and never 0: a text whose length is already a multiple of
        // four still gets four zeros, as it needs room for its NUL.
        EXPECT_EQ(uint32_t(block.size), 8 + textLength + (4 - textLength % 4)) << textLength;
        for (int32_t i = int32_t(8 + textLength); i < block.size; ++i) {
            EXPECT_EQ(block.data[i], 0) << i;
        }
    }
    EXPECT_EQ(remainders.size(), 4u);
}

// udpPort is read at each build and marks nothing stale, so it shows whether an operation caused a rebuild.
TEST_F(SystemInfoCache, RebuiltAfterEachStaleMarkingOperationAndOnlyThen)
{
    bring_up();
    // Static, so that the channel and the list stay alive after the test, whatever the
    // registration keeps of them.
    static xdiag_trace_channel extra{0, 0, 0, 0, 0, "test/extra", "extra"};
    static xdiag_trace_channel* extraList[] = {&extra};
    const std::string tooLong(256, 's');
    // prepare runs before the first snapshot, so the staleness it causes is used up there and is
    // not blamed on act. act returns zero or more when the operation behaved as expected, which
    // for two of the cases means that it was refused.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<int32_t()> act;
        bool rebuilds;
    };
    // The order matters, as the subsystem cases build on each other. A refused signals text still
    // causes a rebuild because it clears the text stored before, while switching channels on
    // changes nothing the document shows.
    const std::vector<Case> cases = {
        {"nothing", nullptr, [] { return 0; }, false},
        {"host name", nullptr, [] { return xdiag_trace_setHostName("h", "v"); }, true},
        {"signals", nullptr, [] { return xdiag_trace_setSignals("s"); }, true},
        {"signals refused", nullptr, [&] { return xdiag_trace_setSignals(tooLong.c_str()) < 0 ? 0 : -1; }, true},
        {"subsystem", nullptr, [] { return xdiag_trace_registerSubsystem("a", "/a", 0); }, true},
        {"fourth subsystem",
         [] {
             // With "a" from the case above these two fill the three places there are, so "d" is
             // refused and the block stays.
             xdiag_trace_registerSubsystem("b", "/b", 0);
             xdiag_trace_registerSubsystem("c", "/c", 0);
         },
         [] { return xdiag_trace_registerSubsystem("d", "/d", 0) == XDIAG_E_NOT_INITIALIZED ? 0 : -1; }, false},
        {"channels", nullptr, [] { return xdiag_trace_registerChannels(1, extraList); }, true},
        {"no channels", nullptr, [] { return xdiag_trace_registerChannels(0, nullptr); }, true},
        {"task name", nullptr, [] { return xdiag_traceSetTaskName(0, "t"); }, true},
        {"task name cleared", nullptr, [] { return xdiag_traceClearTaskName(0); }, true},
        {"switch by id", nullptr, [] { const int32_t id = 1; return xdiag_trace_enableChannels(1, &id, 1); }, false},
        {"switch by name", nullptr, [] { return xdiag_trace_enableChannelsByName("comm/*", 1); }, false},
        {"explicit save", nullptr, [] { return xdiag_trace_saveSystemInfo(); }, true},
    };
    int port = 1000;
    for (const Case& c : cases) {
        if (c.prepare) {
            c.prepare();
        }
        // Builds the block if it is stale, so each case starts from a valid one.
        const Block before = get_block();
        ASSERT_GE(before.status, 0) << c.name;
        // Taken out now, because after a rebuild the old block may no longer be there to read.
        const int oldPort = before.document()["udpPort"].get<int>();
        xdiag_trace_udpPort = uint16_t(++port);
        ASSERT_GE(c.act(), 0) << c.name;
        // An explicit save rebuilds at once and leaves the flag at 1. The other operations just
        // clear it, and the work waits for the next request.
        EXPECT_EQ(valid(), c.rebuilds && std::string(c.name) != "explicit save" ? 0 : 1) << c.name;
        const Block after = get_block();
        ASSERT_GE(after.status, 0) << c.name;
        // In the first case the block was built with port 0 and the variable is now 1001, so 0
        // must still be shown. In the second the variable is 1002, and the rebuilt block must show
        // that.
        EXPECT_EQ(after.document()["udpPort"], c.rebuilds ? port : oldPort) << c.name;
        if (!c.rebuilds) {
            EXPECT_EQ(after.data, before.data) << c.name;
        }
    }
}

TEST_F(SystemInfoCache, CachedBlockKeepsOldBufferAndSubsystemsAcrossRepeatedInit)
{
    bring_up();
    ASSERT_GE(xdiag_trace_registerSubsystem("cam", "/cam", 1), 0);
    ASSERT_EQ(get_block().document()["bufferSize"], 4096);
    // A second initialisation without a shutdown in between. It empties the subsystem list but
    // does not mark the block stale, so the checks that follow still see the old size and the old
    // subsystem.
    ASSERT_GE(xdiag_trace_init(16384, nullptr), 0);
    EXPECT_EQ(__xdiag_trace_system.subsystemCount, 0);

    Json document = get_block().document();
    EXPECT_EQ(document["bufferSize"], 4096);
    EXPECT_EQ(document["subsystems"].size(), 1u);

    // The explicit save does not look at the flag: it builds from the present state, and the two
    // changes become visible together.
    ASSERT_GE(xdiag_trace_saveSystemInfo(), 0);
    document = get_block().document();
    EXPECT_EQ(document["bufferSize"], 16384);
    EXPECT_FALSE(document.contains("subsystems"));
}

TEST_F(SystemInfoCache, HostNameIsCutAndCopiedOutZeroFilled)
{
    const std::string longName(100, 'n');
    ASSERT_GE(xdiag_trace_setHostName(longName.c_str(), nullptr), 0); // before initialisation, without a lock
    // The arrays are 16 bytes longer than the 64 the getter fills, so a write beyond the field
    // would show up in the 0xaa bytes behind it.
    char name[80];
    char version[80];
    std::memset(name, 0xaa, sizeof name);
    std::memset(version, 0xaa, sizeof version);
    ASSERT_GE(xdiag_trace_getHostName(name, version), 0);
    // 63 characters and a NUL fill the field, so the remaining 37 of the 100 are dropped.
    EXPECT_EQ(std::string(name, 63), longName.substr(0, 63));
    EXPECT_EQ(name[63], '\0');
    // A null version is stored as an empty one and comes out as 64 zeros, not as a single NUL.
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(version[i], '\0') << i;
    }
    for (size_t i = 64; i < sizeof name; ++i) {
        EXPECT_EQ(uint8_t(name[i]), 0xaa) << i;
        EXPECT_EQ(uint8_t(version[i]), 0xaa) << i;
    }
    // Both outputs are optional.
    EXPECT_GE(xdiag_trace_getHostName(nullptr, nullptr), 0);

    bring_up();
    ASSERT_GE(xdiag_trace_setHostName("short", "2.0"), 0);
    ASSERT_GE(xdiag_trace_getHostName(name, version), 0);
    EXPECT_STREQ(name, "short");
    EXPECT_STREQ(version, "2.0");
    const Json document = get_block().document();
    EXPECT_EQ(document["hostName"], "short");
    EXPECT_EQ(document["hostVersion"], "2.0");
}

TEST_F(SystemInfoCache, SignalsAreSetRefusedAndCleared)
{
    bring_up();
    const std::string longest(255, 'a');
    EXPECT_GE(xdiag_trace_setSignals(longest.c_str()), 0);
    EXPECT_EQ(get_block().document()["signals"], longest);

    // A text of 256 characters is refused, and the one set before does not survive the refusal:
    // the member is gone afterwards.
    EXPECT_EQ(xdiag_trace_setSignals((longest + "b").c_str()), XDIAG_E_SIGNALS_TOO_LONG);
    EXPECT_FALSE(get_block().document().contains("signals"));
    // The whole field is zeroed, not just its first byte.
    for (size_t i = 0; i < sizeof __xdiag_trace_system.signals; ++i) {
        EXPECT_EQ(__xdiag_trace_system.signals[i], '\0') << i;
    }

    // Null and an empty text both clear. The cast gives the list one element type, which a bare
    // nullptr beside a string would not. A text is set first in each round, so there is something
    // to clear.
    for (const char* clearing : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_GE(xdiag_trace_setSignals("set"), 0);
        EXPECT_GE(xdiag_trace_setSignals(clearing), 0);
        EXPECT_FALSE(get_block().document().contains("signals"));
    }
}

TEST_F(SystemInfoCache, SubsystemRefusalsChangeNothing)
{
    bring_up();
    // The copies are the library's: the caller's texts may go away.
    std::string name = "one";
    std::string path = "/1";
    ASSERT_GE(xdiag_trace_registerSubsystem(name.c_str(), path.c_str(), 0), 0);
    // Overwrites the characters before the block is built. Had the library kept the pointers, the
    // document would show x's.
    name.assign(name.size(), 'x');
    path.assign(path.size(), 'x');
    const Block built = get_block();
    ASSERT_GE(built.status, 0);
    EXPECT_EQ(built.document()["subsystems"][0], (Json{{"$type", "TraceSubsystem"}, {"name", "one"},
                                                       {"path", "/1"}, {"sync", false}}));

    // Either of the two copies refused: nothing registered, the block stays valid.
    for (int32_t skip : {0, 1}) {
        ASSERT_EQ(xsys_fault_inject("memory_alloc", skip, 1, kInjected), 0);
        EXPECT_EQ(xdiag_trace_registerSubsystem("two", "/2", 0), kInjected) << skip;
        xsys_fault_clear();
        EXPECT_EQ(__xdiag_trace_system.subsystemCount, 1) << skip;
        EXPECT_EQ(valid(), 1) << skip;
    }

    ASSERT_GE(xdiag_trace_registerSubsystem("two", "/2", 0), 0);
    ASSERT_GE(xdiag_trace_registerSubsystem("three", "/3", 0), 0);
    // Requested before the refused call, so the flag is known to be 1 and the address can be
    // compared afterwards.
    const Block full = get_block();
    // A full list gives the same status as a library that is not initialised, so this status alone
    // does not tell the two apart.
    EXPECT_EQ(xdiag_trace_registerSubsystem("four", "/4", 1), XDIAG_E_NOT_INITIALIZED);
    EXPECT_EQ(valid(), 1);
    const Block after = get_block();
    EXPECT_EQ(after.data, full.data);
    const Json subsystems = after.document()["subsystems"];
    ASSERT_EQ(subsystems.size(), 3u);
    EXPECT_EQ(subsystems[2]["name"], "three");
}

TEST_F(SystemInfoCache, IdentityAndSignalsSurviveShutdownSubsystemsDoNot)
{
    bring_up();
    ASSERT_GE(xdiag_trace_setHostName("keep", "1"), 0);
    ASSERT_GE(xdiag_trace_setSignals("sig"), 0);
    ASSERT_GE(xdiag_trace_registerSubsystem("lost", "/lost", 0), 0);
    ASSERT_GE(get_block().status, 0);
    ASSERT_EQ(xdiag_trace_shutdown(), 0);
    expect_getters_refuse(XDIAG_E_NOT_INITIALIZED, "shut down");

    // The new start finds the host name and the signals in place, while the subsystem has to be
    // registered again by whoever wants it listed.
    bring_up();
    const Json document = get_block().document();
    EXPECT_EQ(document["hostName"], "keep");
    EXPECT_EQ(document["signals"], "sig");
    EXPECT_FALSE(document.contains("subsystems"));
}

// A failure at any host call of the build: the getter reports it, leaves its outputs alone, the block stays
// stale, and the next request builds it.
TEST_F(SystemInfoCache, FailureAtAnyStepOfTheBuildLeavesTheBlockStale)
{
    bring_up();
    // A named task and a subsystem bring their parts of the document into the build, so the
    // failures below reach those steps too.
    ASSERT_GE(xdiag_traceSetTaskName(0, "main"), 0);
    ASSERT_GE(xdiag_trace_registerSubsystem("s", "/s", 1), 0);
    for (const char* service : {"vector", "mutex_wait"}) {
        int32_t skip = 0;
        // The failing call moves one further each round. With N calls in a build, skips 0 to N - 1
        // fail and skip N is past the last one, so the request succeeds and the loop ends with
        // skip equal to N.
        for (;; ++skip) {
            // Marks the block stale again, as a valid one would be handed out without a build. It
            // comes before the injection, so that its own lock wait does not use up the fault.
            ASSERT_GE(xdiag_trace_setHostName("stale", nullptr), 0);
            ASSERT_EQ(xsys_fault_inject(service, skip, 1, kInjected), 0);
            const Block block = get_block();
            // In the last round the fault has not fired. It is removed here so that it cannot hit
            // a later call.
            xsys_fault_clear();
            if (block.status >= 0) {
                break;
            }
            EXPECT_EQ(block.status, kInjected) << service << " " << skip;
            EXPECT_EQ(block.size, kUntouchedSize) << service << " " << skip;
            EXPECT_EQ(block.data, kUntouchedBlock) << service << " " << skip;
            EXPECT_EQ(valid(), 0) << service << " " << skip;
            // Ends the test if the request keeps failing, instead of looping forever.
            ASSERT_LT(skip, 10000);
        }
        // More than 300 vector writes and more than 4 lock waits must have been failed one by one.
        // A build that hardly used the service would otherwise pass with next to nothing tested.
        EXPECT_GT(skip, std::string(service) == "vector" ? 300 : 4) << service;
        const Block rebuilt = get_block();
        EXPECT_GE(rebuilt.status, 0);
        EXPECT_EQ(rebuilt.document()["hostName"], "stale");
    }
}

TEST_F(SystemInfoCache, FailedHandOutKeepsTheBlock)
{
    bring_up();
    const Block built = get_block();
    ASSERT_GE(built.status, 0);

    ByteVector vector;
    // The block is valid, so the first vector write is the copy to the caller and not a part of a
    // build.
    ASSERT_EQ(xsys_fault_inject("vector", 0, 1, kInjected), 0);
    EXPECT_EQ(xdiag_trace_getSystemInfoJSON(vector.get()), kInjected);
    xsys_fault_clear();
    EXPECT_EQ(vector.text(), "");

    ASSERT_EQ(xsys_fault_inject("stream_write", 0, 1, kInjected), 0);
    int32_t streamStatus = 0;
    // The returned text is ignored, since the status is what counts here.
    stream_text(&streamStatus);
    xsys_fault_clear();
    EXPECT_EQ(streamStatus, kInjected);

    EXPECT_EQ(valid(), 1);
    // A failed copy is the caller's loss alone: the flag stays set and the block keeps its
    // address.
    EXPECT_EQ(get_block().data, built.data);
}

// Readers copy the text under the lock, so changes on other threads never show them a half-built document.
TEST_F(SystemInfoCache, ConcurrentChangesAndRequestsGiveWholeDocuments)
{
    bring_up();
    // The empty name is allowed because a reader may come before the first change. Any other value
    // would be a mixture of two names.
    const std::set<std::string> names = {"", "alpha", "beta \"quoted\""};
    std::thread writer([] {
        // Each pass makes three separate changes, so a reader may see a new host name beside an
        // old task name. Just the host name is checked for being whole.
        for (int i = 0; i < 200; ++i) {
            xdiag_trace_setHostName(i % 2 == 0 ? "alpha" : "beta \"quoted\"", "v");
            xdiag_traceSetTaskName(0, i % 2 == 0 ? "w1" : "w2");
            xdiag_trace_setSignals(i % 3 == 0 ? nullptr : "sig");
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&names] {
            for (int i = 0; i < 200; ++i) {
                const Json document = xdiag_test::system_info();
                // A missing member gives "?", which is not in the set, so it fails the check
                // without throwing.
                EXPECT_EQ(names.count(document.value("hostName", std::string("?"))), 1u);
            }
        });
    }
    writer.join();
    for (std::thread& reader : readers) {
        reader.join();
    }
    // The last pass has i = 199, which is odd, so the quoted name is the final one.
    EXPECT_EQ(xdiag_test::system_info()["hostName"], "beta \"quoted\"");
}

} // namespace
