// xdiag_trace_openRecorder in the library's lifecycle: the file's header and layout, the size rules, failures
// that leave no mapping, what a later rebuild, another recorder and shutdown do, and the document the file keeps.
// The file is read back through the recovery while the library still has it mapped, or after it let go.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_reader.h"
#include "recorder_file.h"
#include "xdiag.h"

namespace {

xdiag_trace_channel g_channel = {0, 0, 3, 2, 0, "test/recorder", "Records of the recorder tests"};

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t word64(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes.at(offset + size_t(i));
    }
    return value;
}

bool mapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return all.find(path + "\n") != std::string::npos;
}

// The texts of the records of type 0xc1 in a log, in stream order.
std::vector<std::string> texts_of(const xdiag_reader::Log& log)
{
    std::vector<std::string> texts;
    for (const xdiag_reader::Record& record : log.records) {
        if (record.type == 0xc1) {
            const auto& raw = std::get<xdiag_reader::Raw>(record.payload);
            std::string text(reinterpret_cast<const char*>(raw.words.data()), raw.words.size() * 4);
            text.append(raw.tail.begin(), raw.tail.end());
            texts.push_back(text.c_str());
        }
    }
    return texts;
}

// The same of a recovery of `path`; `keep` gets the whole recovery, valid until the next call.
std::vector<std::string> recovered_texts(const std::string& path, const xdiag_reader::Log** keep = nullptr)
{
    static xdiag_reader::Log log;
    const std::vector<uint8_t> bytes = read_file(path);
    log = xdiag_reader::readRecorderFile(bytes.data(), bytes.size());
    if (keep != nullptr) {
        *keep = &log;
    }
    return texts_of(log);
}

void record(const char* text) { xdiag_traceRecordWithText(&g_channel, 0xc1, text); }

class Recorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps runs of the suite side by side on one machine apart.
        path_ = ::testing::TempDir() + "xdiag_recorder_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override
    {
        xsys_fault_clear();
        (void)xdiag_trace_shutdown();
        std::remove(path_.c_str());
        std::remove((path_ + ".second").c_str());
    }

    std::string path_;
};

TEST_F(Recorder, SizesFollowTheBufferRulesAndTheHeaderNamesTheLayout)
{
    struct Case {
        uint32_t size;
        uint64_t total; // four parts of a quarter, made a multiple of 4
    };
    for (const Case& c : {Case{0, 1024}, Case{1030, 1024}, Case{65536, 65536}}) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(xdiag_trace_openRecorder(path_.c_str(), c.size), 0);
        uint64_t total = 0;
        xdiag_trace_getBufferSize(&total);
        EXPECT_EQ(total, c.total);
        const std::vector<uint8_t> file = read_file(path_);
        ASSERT_GE(file.size(), XDIAG_RECORDER_PARTS_OFFSET + c.total);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), XDIAG_RECORDER_MAGIC);
        EXPECT_EQ(word64(file, XDIAG_RECORDER_PART_SIZE_OFFSET), c.total / 4);
        EXPECT_EQ(__xdiag_trace_system.buffers[0].begin, __xdiag_trace_system.buffers[1].begin - c.total / 4);
        EXPECT_EQ(__xdiag_trace_system.bufferMemory, nullptr) << "the mapping is caller memory, never freed";
        EXPECT_TRUE(mapped(path_));
        EXPECT_EQ(xdiag_trace_shutdown(), 0);
        EXPECT_FALSE(mapped(path_)) << "shutdown unmaps";
    }
}

TEST_F(Recorder, FailuresReturnTheFirstFailingStatusAndLeaveNoMapping)
{
    struct Case {
        const char* name;
        const char* service; // armed to fail once, or null
        int32_t status;
        const char* path; // null: the fixture's
        int32_t expected;
        uint64_t total; // 0: no buffer afterwards (the size reported stays what it was)
    };
    const std::vector<Case> cases = {
        {"no directory", nullptr, 0, "/nonexistent-dir/recorder", XSYS_E_IO, 0},
        {"null path", nullptr, 0, "", XSYS_E_INVALID, 0},
        {"the disk refuses the size once", "mappedFile_create", XSYS_E_NOMEMORY, nullptr, 0, 32768},
        {"the file cannot be made", "mappedFile_create", XSYS_E_IO, nullptr, XSYS_E_IO, 0},
        {"the configuration lock", "mutex_construct", XSYS_E_FAILED, nullptr, XSYS_E_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.service != nullptr) {
            ASSERT_EQ(xsys_fault_inject(c.service, 0, 1, c.status), 0);
        }
        const std::string path = c.path == nullptr ? path_ : c.path;
        const char* given = c.path != nullptr && *c.path == 0 ? nullptr : path.c_str();
        EXPECT_EQ(xdiag_trace_openRecorder(given, 65536), c.expected);
        xsys_fault_clear();
        if (c.total != 0) {
            uint64_t total = 0;
            xdiag_trace_getBufferSize(&total);
            EXPECT_EQ(total, c.total);
        }
        EXPECT_EQ(__xdiag_trace_system.active != 0, c.total != 0);
        EXPECT_EQ(mapped(path_), c.total != 0);
        (void)xdiag_trace_shutdown();
    }
}

TEST_F(Recorder, RebuildsStayInTheFileUntilCallerMemoryTakesOver)
{
    ASSERT_EQ(xdiag_trace_openRecorder(path_.c_str(), 16384), 0);
    record("first");
    EXPECT_EQ(recovered_texts(path_), std::vector<std::string>{"first"});

    struct Case {
        uint64_t size;
        uint64_t total;
    };
    // Within 1024 bytes nothing changes; smaller sizes are used as asked; larger ones are halved to fit the file.
    for (const Case& c : {Case{16000, 16384}, Case{4096, 4096}, Case{40000, 10000}, Case{100000, 12496}}) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(xdiag_trace_init(c.size, nullptr), 0);
        uint64_t total = 0;
        xdiag_trace_getBufferSize(&total);
        EXPECT_EQ(total, c.total);
        record("again");
        const std::vector<uint8_t> file = read_file(path_);
        EXPECT_EQ(word64(file, XDIAG_RECORDER_PART_SIZE_OFFSET), c.total / 4);
    }
    EXPECT_EQ(recovered_texts(path_), (std::vector<std::string>{"again"}));

    alignas(16) static uint8_t memory[8192];
    ASSERT_EQ(xdiag_trace_init(sizeof memory, memory), 0);
    EXPECT_FALSE(mapped(path_)) << "caller memory ends recorder mode";
    record("not in the file");
    EXPECT_EQ(recovered_texts(path_), (std::vector<std::string>{"again"})) << "the file keeps what it held";
}

TEST_F(Recorder, AnotherRecorderTakesOverAndShutdownLeavesTheFile)
{
    ASSERT_EQ(xdiag_trace_openRecorder(path_.c_str(), 4096), 0);
    record("one");
    const std::string second = path_ + ".second";
    ASSERT_EQ(xdiag_trace_openRecorder(second.c_str(), 4096), 0);
    EXPECT_FALSE(mapped(path_));
    record("two");
    EXPECT_EQ(xdiag_trace_shutdown(), 0);
    EXPECT_EQ(recovered_texts(path_), std::vector<std::string>{"one"});
    EXPECT_EQ(recovered_texts(second), std::vector<std::string>{"two"});
}

// Whether a drained part of this process holds `text`; allocates nothing, so a forked child may call it.
bool drained_parts_hold_text(const char* text)
{
    bool found = false;
    uint32_t size = 0;
    uint8_t* data = nullptr;
    while (xdiag_trace_getBuffer(&size, &data) == 0 && size != 0) {
        found = found || memmem(data, size, text, std::strlen(text)) != nullptr;
    }
    return found;
}

// The child of a fork records into a copy of the file of its own: what it records is its to drain and never
// reaches the parent's file, where it would have written over the parent's records.
TEST_F(Recorder, AForkedChildRecordsIntoACopyOfItsOwnAndLeavesTheParentsFile)
{
    ASSERT_EQ(xdiag_trace_openRecorder(path_.c_str(), 1 << 20), 0);
    ASSERT_GE(xdiag_trace_ready(), 0);
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) {
        texts.push_back("parent " + std::to_string(i));
        record(texts.back().c_str());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 300; ++i) {
            record("child record");
        }
        _exit(drained_parts_hold_text("child record") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child drains its own records";
    texts.push_back("parent after the fork");
    record(texts.back().c_str());
    EXPECT_EQ(recovered_texts(path_), texts);
}

TEST_F(Recorder, EveryDocumentBuildReachesTheFile)
{
    uint64_t rate = 0;
    xdiag_trace_getTicksPerSecond(&rate); // calibrates once, before the lock is held by the first build
    ASSERT_EQ(xdiag_trace_openRecorder(path_.c_str(), 4096), 0);
    ASSERT_EQ(xdiag_trace_ready(), 0);
    xdiag_trace_channel* mine[] = {&g_channel};
    ASSERT_EQ(xdiag_trace_registerChannels(1, mine), 0);
    record("named");
    const xdiag_reader::Log* log = nullptr;
    recovered_texts(path_, &log);
    EXPECT_TRUE(log->clean());
    EXPECT_EQ(log->channelName(uint32_t(g_channel.id)), "test/recorder")
        << "registered after the last build: named by its name record in the recovered buffer";
    for (int i = 0; i < 8; ++i) {
        const std::string host = "cell-" + std::to_string(i);
        ASSERT_EQ(xdiag_trace_setHostName(host.c_str(), "1.0"), 0);
        ASSERT_EQ(xdiag_trace_saveSystemInfo(), 0);
        recovered_texts(path_, &log);
        EXPECT_TRUE(log->clean());
        EXPECT_EQ(log->info.hostName, host);
        EXPECT_EQ(log->channelName(uint32_t(g_channel.id)), "test/recorder");
    }
    // A document several times larger than the slots were made for moves them on.
    static std::vector<std::string> names;
    static std::vector<xdiag_trace_channel> channels(200);
    std::vector<xdiag_trace_channel*> more;
    for (size_t i = 0; i < channels.size(); ++i) {
        names.push_back("test/a-channel-with-a-long-name-so-the-document-grows-" + std::to_string(i));
    }
    for (size_t i = 0; i < channels.size(); ++i) {
        channels[i] = xdiag_trace_channel{0, 0, 3, 2, 0, names[i].c_str(), "one of many"};
        more.push_back(&channels[i]);
    }
    ASSERT_EQ(xdiag_trace_registerChannels(int32_t(more.size()), more.data()), 0);
    ASSERT_EQ(xdiag_trace_saveSystemInfo(), 0);
    recovered_texts(path_, &log);
    EXPECT_TRUE(log->clean());
    EXPECT_EQ(log->channelName(uint32_t(channels.back().id)), names.back());
}

// The log writer scrambles the parts it saves through a copy here: the file keeps them readable, and the log holds
// the same records.
TEST_F(Recorder, SavingALogLeavesTheDrainedPartsInTheFile)
{
    ASSERT_EQ(xdiag_trace_openRecorder(path_.c_str(), 4096), 0);
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        texts.push_back("record " + std::to_string(i));
        record(texts.back().c_str());
    }
    const std::vector<std::string> before = recovered_texts(path_);
    ASSERT_FALSE(before.empty());
    xstd_stream* stream = nullptr;
    ASSERT_EQ(xstd_memoryStream_new(&stream), 0);
    ASSERT_EQ(xdiag_trace_saveLog(stream), 0);
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(xstd_memoryStream_getBytes(stream, &bytes, &size), 0);
    const xdiag_reader::Log saved = xdiag_reader::readLogFile(bytes, size);
    xstd_stream_close(stream);
    EXPECT_TRUE(saved.clean());
    EXPECT_EQ(texts_of(saved), before);
    EXPECT_EQ(recovered_texts(path_), before) << "drained parts stay in the file until they are overwritten";
    EXPECT_EQ(before.back(), texts.back());
}

uint32_t word_at(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// The promises a reader of the file after a crash relies on, kept by every way the writer places records: the
// header's reserved end of the write part is where its last record ends, also over bytes an earlier lap left,
// and a part handed out keeps its records behind its time-sync record.
TEST_F(Recorder, TheHeaderKeepsTheWritePartsReservedEndWhatEverAnEarlierLapLeft)
{
    ASSERT_EQ(xdiag_trace_openRecorder(path_.c_str(), 4096), 0);
    xdiag_trace_system& system = __xdiag_trace_system;
    // What an earlier lap would have left everywhere.
    for (xdiag_trace_buffer& part : system.buffers) {
        std::memset(part.begin, 0xa5, size_t(part.end - part.begin));
    }
    std::memset(system.buffers[0].begin, 0, 4);
    const uint8_t* const header = system.buffers[0].begin - XDIAG_RECORDER_PARTS_OFFSET;
    for (int round = 0; round < 200; ++round) {
        record(std::string(size_t(round % 40), 'r').c_str());
        if (round % 37 == 36) {
            uint32_t size = 0;
            uint8_t* data = nullptr;
            while (xdiag_trace_getBuffer(&size, &data) == 0 && size != 0) {
            }
        }
        const xdiag_trace_buffer& part = *system.writeBuffer;
        const int index = int(&part - system.buffers);
        // The exported cursor is exact from a lone thread's third record in a row on; the first two may follow,
        // within a millisecond, this thread's records of an earlier test in the process.
        if (round >= 2 && part.cursor != part.begin) {
            ASSERT_EQ(word_at(header + XDIAG_RECORDER_ENDS_OFFSET + 8 * index), uint32_t(part.cursor - part.begin))
                << "round " << round;
        }
        for (const xdiag_trace_buffer& other : system.buffers) {
            if (&other != &part && other.cursor == other.begin && word_at(other.begin) != 0xa5a5a5a5u) {
                // An emptied part still holds its records in the file, behind a time-sync record.
                EXPECT_EQ(word_at(other.begin), XDIAG_TIMESYNC_WORD) << "round " << round;
            }
        }
    }
    const xdiag_reader::Log* log = nullptr;
    recovered_texts(path_, &log);
    EXPECT_TRUE(log->clean());
}

} // namespace
