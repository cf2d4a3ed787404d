// The system-information document: its members in order, the conditional ones, the values taken from the record
// and the exported integers, and stored texts of any kind reading back as stored.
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

// Tests that start from a library already initialised and ready, with a buffer of 4096 bytes. The
// exported integers are plain globals which the tests change by hand, so teardown puts them back
// to zero by hand too.
class SystemInfoDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A status of zero or more is success throughout. A failed assertion here makes GoogleTest
        // skip the test body, while TearDown still runs.
        ASSERT_GE(xdiag_trace_init(4096, nullptr), 0);
        ASSERT_GE(xdiag_trace_ready(), 0);
    }
    void TearDown() override
    {
        // Faults go first, so that a leftover one cannot hit the shutdown below.
        xsys_fault_clear();
        xdiag_trace_unitTestServerStarted = 0;
        xdiag_trace_udpPort = 0;
        xdiag_trace_unittestServerPort = 0;
        xdiag_trace_shutdown();
    }

    // A fresh document straight from the writer, not the cached block.
    static std::string write_document()
    {
        ByteVector vector;
        // EXPECT and not ASSERT: the fatal form returns without a value, which a function
        // returning a string cannot do.
        EXPECT_GE(xdiag_trace_writeTraceSystemInfo(vector.get()), 0);
        return vector.text();
    }
};

TEST_F(SystemInfoDocument, FreshLibraryHasTheAlwaysPresentMembersInOrder)
{
    const Json document = parse_json(write_document());
    // The comparison covers the order as well as the names. "signals" and "subsystems" are absent
    // from the list because nothing has set them yet.
    EXPECT_EQ(member_names(document),
              (std::vector<std::string>{"$type", "hostName", "hostVersion", "clockRate", "udpPort", "bufferSize",
                                        "testServerActive", "testServerPort", "tasks", "channelIDs", "taskIDs"}));
    uint64_t rate = 0;
    xdiag_trace_getTicksPerSecond(&rate);
    EXPECT_EQ(document["$type"], "TraceSystemInfo");
    // The host identity and the task names outlive a shutdown, so the empty values here and below
    // need a process in which no earlier test has stored any.
    EXPECT_EQ(document["hostName"], "");
    EXPECT_EQ(document["hostVersion"], "");
    // The document carries the low 32 bits of the tick rate as a signed number: 10000000 stays as
    // it is, while 3000000000 would read as -1294967296. The next check therefore also asks that
    // the rate of this machine leaves bit 31 clear.
    EXPECT_EQ(document["clockRate"], int32_t(uint32_t(rate)));
    EXPECT_GT(document["clockRate"].get<int64_t>(), 0);
    EXPECT_EQ(document["udpPort"], 0);
    EXPECT_EQ(document["bufferSize"], 4096);
    EXPECT_EQ(document["testServerActive"], false);
    EXPECT_EQ(document["testServerPort"], 0);
    EXPECT_EQ(document["tasks"], Json::array());
    EXPECT_EQ(document["taskIDs"], Json::object());
    // Ids count from 1, so the last of 101 channels has id 101.
    EXPECT_EQ(document["channelIDs"].size(), 101u);
    EXPECT_EQ(document["channelIDs"]["acq_cycle"], 1);
    EXPECT_EQ(document["channelIDs"]["test_timing"], 101);
}

// Plain texts give exactly the pieces of the fixed shape, without any whitespace.
TEST_F(SystemInfoDocument, PlainDocumentIsByteExact)
{
    ASSERT_GE(xdiag_trace_setHostName("host", "1.2"), 0);
    ASSERT_GE(xdiag_trace_setSignals("sig"), 0);
    ASSERT_GE(xdiag_trace_registerSubsystem("cam", "/opt/cam", 1), 0);
    ASSERT_GE(xdiag_trace_registerSubsystem("io", "", 0), 0);
    // Thread 0 stands for the calling thread, which is why the document must show this thread's
    // own id and priority, fetched below.
    ASSERT_GE(xdiag_traceSetTaskName(0, "main"), 0);
    xdiag_trace_udpPort = 5;
    xdiag_trace_unitTestServerStarted = 1;
    xdiag_trace_unittestServerPort = 9;
    uint64_t rate = 0;
    xdiag_trace_getTicksPerSecond(&rate);
    int32_t priority = 0;
    ASSERT_GE(xsys_thread_getCurrentPriority(&priority), 0);
    const std::string self = std::to_string(xdiag_trace_getCurrentThreadId());

    const std::string text = write_document();
    // The expected text is compared in two pieces. The head ends after the first channel and the
    // tail begins with the last one, so the channels between them need not be spelled out here.
    const std::string head = "{\"$type\":\"TraceSystemInfo\",\"hostName\":\"host\",\"hostVersion\":\"1.2\","
                             "\"signals\":\"sig\",\"clockRate\":" + std::to_string(int32_t(uint32_t(rate))) +
                             ",\"udpPort\":5,\"bufferSize\":4096,\"testServerActive\":true,\"testServerPort\":9,"
                             "\"tasks\":[{\"id\":" + self + ",\"name\":\"main\",\"priority\":" +
                             std::to_string(priority) + "}],\"channelIDs\":{\"acq_cycle\":1,";
    const std::string tail = ",\"test_timing\":101},\"taskIDs\":{\"main\":" + self +
                             "},\"subsystems\":[{\"$type\":\"TraceSubsystem\",\"name\":\"cam\",\"path\":\"/opt/cam\","
                             "\"sync\":true},{\"$type\":\"TraceSubsystem\",\"name\":\"io\",\"path\":\"\","
                             "\"sync\":false}]}";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Without this check a shorter text would make the unsigned subtraction below wrap, and substr
    // would throw instead of reporting a mismatch.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // This search covers the whole text, the channels in the middle included. It works because
    // none of the texts stored above contains a blank.
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos);
    parse_json(text);
}

TEST_F(SystemInfoDocument, ExportedIntegersAreReportedAsTheirMembers)
{
    struct Case {
        uint32_t udpPort; // stored into the 16-bit variable
        int32_t started;
        uint16_t serverPort;
        int udpExpected;
        bool activeExpected;
    };
    // 70000 does not fit 16 bits and is stored as 70000 - 65536 = 4464. Ports up to 65535 must
    // come out unsigned, not as negative numbers. For the server flag just the value 1 counts as
    // active: 2 and -1 both give false.
    const Case cases[] = {
        {70000, 1, 65535, 4464, true},
        {65535, 2, 0, 65535, false},
        {0, -1, 1, 0, false},
        {1, 0, 80, 1, false},
    };
    for (const Case& c : cases) {
        xdiag_trace_udpPort = uint16_t(c.udpPort);
        xdiag_trace_unitTestServerStarted = c.started;
        xdiag_trace_unittestServerPort = c.serverPort;
        const Json document = parse_json(write_document());
        EXPECT_EQ(document["udpPort"], c.udpExpected) << c.udpPort;
        EXPECT_EQ(document["testServerActive"], c.activeExpected) << c.started;
        EXPECT_EQ(document["testServerPort"], c.serverPort);
    }
}

// The whole buffer's size in bytes: its 32-bit form below 4 GiB (negative from 2 GiB, as readers expect), the
// exact size from 4 GiB on, which no 32-bit form holds. The part size is set directly: no test allocates 4 GiB.
TEST_F(SystemInfoDocument, BufferSizeIsExactForEveryPartSize)
{
    xdiag_trace_system& system = __xdiag_trace_system;
    // Kept so that teardown finds the size which initialisation stored.
    const uint64_t built = system.bufferSize;
    // The document shows four times the part size. 0x20000000 * 4 is 0x80000000, which reads as
    // -2147483648 in 32 signed bits, and 0x3ffffffc * 4 is 0xfffffff0, which reads as -16.
    // 0x40000000 * 4 is 0x100000000 and is the first size written in full.
    const std::pair<uint64_t, int64_t> cases[] = {
        {1024, 4096},
        {0x1ffffffc, 0x7ffffff0},
        {0x20000000, -2147483648LL},
        {0x3ffffffc, -16},
        {0x40000000, 0x100000000LL},
        {0x40000400, 0x100001000LL},
    };
    for (const auto& [partSize, expected] : cases) {
        system.bufferSize = partSize;
        const Json document = parse_json(write_document());
        // Read as 64 bits, because the last two sizes would lose their top bit in an int.
        EXPECT_EQ(document["bufferSize"].get<int64_t>(), expected) << partSize;
    }
    system.bufferSize = built;
}

TEST_F(SystemInfoDocument, SignalsMemberOnlyWhenSet)
{
    // 255 characters is the longest text accepted; one more is refused.
    const std::string longest(255, 's');
    ASSERT_GE(xdiag_trace_setSignals(longest.c_str()), 0);
    Json document = parse_json(write_document());
    // Index 3 is the place right after "$type", "hostName" and "hostVersion".
    EXPECT_EQ(member_names(document)[3], "signals");
    EXPECT_EQ(document["signals"], longest);

    // An empty text removes the member altogether instead of leaving it with an empty value.
    ASSERT_GE(xdiag_trace_setSignals(""), 0);
    document = parse_json(write_document());
    EXPECT_FALSE(document.contains("signals"));
}

TEST_F(SystemInfoDocument, SubsystemsInSlotOrderWithSyncAsBoolean)
{
    // The three sync values 5, 0 and -1 show that any nonzero number becomes true, negative ones
    // included.
    ASSERT_GE(xdiag_trace_registerSubsystem("first", "/a", 5), 0);
    ASSERT_GE(xdiag_trace_registerSubsystem("second", "/b", 0), 0);
    ASSERT_GE(xdiag_trace_registerSubsystem("third", "/c", -1), 0);
    const Json document = parse_json(write_document());
    EXPECT_EQ(member_names(document).back(), "subsystems");
    const Json& subsystems = document["subsystems"];
    ASSERT_EQ(subsystems.size(), 3u);
    // Comparing the whole object also proves that a subsystem has no further members.
    EXPECT_EQ(subsystems[0], (Json{{"$type", "TraceSubsystem"}, {"name", "first"}, {"path", "/a"}, {"sync", true}}));
    EXPECT_EQ(subsystems[1]["name"], "second");
    EXPECT_EQ(subsystems[1]["sync"], false);
    EXPECT_EQ(subsystems[2]["sync"], true);
}

// Texts no JSON reader would take unescaped, in every place the document shows stored text.
TEST_F(SystemInfoDocument, HostileStoredTextsParseAndReadBackAsStored)
{
    const std::string quote = "a\"b\\c";
    const std::string control = "x\n\t\x01y";
    const std::string invalid = "v\xff\xc0z";
    // The bytes 0xff and 0xc0 are not valid UTF-8 here. Each is read as the character with that
    // code, so U+00FF comes back as c3 bf and U+00C0 as c3 80.
    const std::string invalidRead = "v\xc3\xbf\xc3\x80z";
    std::string longPath = "/";
    // Each round adds 14 bytes, three of which need escaping, so the path ends at 1 + 143 * 14 =
    // 2003 bytes.
    while (longPath.size() < 2000) {
        longPath += "dir \"quoted\"\\/";
    }
    // Written without escaping, this text would close the "signals" string and add a second
    // "hostName" member with another value.
    const std::string injection = "\",\"hostName\":\"evil";

    ASSERT_GE(xdiag_trace_setHostName(quote.c_str(), invalid.c_str()), 0);
    ASSERT_GE(xdiag_trace_setSignals(injection.c_str()), 0);
    ASSERT_GE(xdiag_trace_registerSubsystem(control.c_str(), longPath.c_str(), 1), 0);
    ASSERT_GE(xdiag_traceSetTaskName(0, control.c_str()), 0);

    const Json document = parse_json(write_document());
    EXPECT_EQ(document["hostName"], quote);
    EXPECT_EQ(document["hostVersion"], invalidRead);
    EXPECT_EQ(document["signals"], injection);
    EXPECT_EQ(document["subsystems"][0]["name"], control);
    EXPECT_EQ(document["subsystems"][0]["path"], longPath);
    EXPECT_EQ(document["tasks"][0]["name"], control);
    // The task name is also used as a key in "taskIDs", so keys need the same escaping as values.
    EXPECT_EQ(document["taskIDs"][control], xdiag_trace_getCurrentThreadId());
    EXPECT_EQ(member_names(document)[1], "hostName");
}

TEST_F(SystemInfoDocument, TasksAndTaskIdsFollowTheSlots)
{
    uint32_t ended = 0;
    // The join makes sure that the thread has ended before its id gets a name, so the table holds
    // one live thread and one that is gone.
    std::thread([&] { ended = xdiag_trace_getCurrentThreadId(); }).join();
    const uint32_t self = xdiag_trace_getCurrentThreadId();
    ASSERT_GE(xdiag_traceSetTaskName(self, "twin"), 0);
    ASSERT_GE(xdiag_traceSetTaskName(ended, "twin"), 0);

    const std::string text = write_document();
    const Json document = parse_json(text);
    const Json& tasks = document["tasks"];
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["id"], self);
    EXPECT_TRUE(tasks[0].contains("priority"));
    // The exact comparison shows that an ended thread is still listed but has no "priority"
    // member.
    EXPECT_EQ(tasks[1], (Json{{"id", ended}, {"name", "twin"}}));
    // Same names give two members with one key; a parser keeps only one of them, so look at the text.
    EXPECT_NE(text.find("\"taskIDs\":{\"twin\":" + std::to_string(self) + ",\"twin\":" + std::to_string(ended) + "}"),
              std::string::npos);
}

TEST_F(SystemInfoDocument, FailingPieceIsReportedAndTheRestIsWritten)
{
    const std::string whole = write_document();
    // Bit 31 is set, so the value is negative as a signed number and counts as a failure.
    const int32_t injected = int32_t(0x80770002);
    ByteVector vector;
    // Skip no call and fail one: the first write to the vector is lost, and that is the opening
    // brace.
    ASSERT_EQ(xsys_fault_inject("vector", 0, 1, injected), 0);
    EXPECT_EQ(xdiag_trace_writeTraceSystemInfo(vector.get()), injected);
    // Putting the brace back must give the complete document. The writer thus goes on after a
    // failed piece and still returns that piece's status.
    EXPECT_EQ("{" + vector.text(), whole);
}

} // namespace
