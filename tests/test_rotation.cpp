// The rotation when a writer is stopped inside its record: the part it writes is neither handed out nor written
// afresh until the record is whole, the writers move past it without waiting, and when no part is left to move to
// a record is dropped and counted rather than waited for. A writer is stopped in the middle of its record by
// letting its copy of the caller's data fault on a page without access; the fault handler holds it until the
// test lets it go.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_walker.h"
#include "xdiag.h"

namespace {

using xdiag_test::drain_all;
using xdiag_test::walk_part;
using xdiag_test::without_library_records;

xdiag_trace_system& sys() { return __xdiag_trace_system; }

xdiag_trace_channel channel = {1, 12, 3, 2, 1, "test/rotation", "rotation tests"};

constexpr uint16_t kStopped = 0xc7;
constexpr uint16_t kFiller = 0xc8;

// The pages whose reads stop a writer, and how many writers the handler holds.
std::atomic<uint8_t*> g_pages{nullptr};
std::atomic<int> g_held{0};
std::atomic<bool> g_release{false};
size_t g_pageSize = 0;

void hold_writer(int, siginfo_t* info, void*)
{
    uint8_t* const pages = g_pages.load();
    uint8_t* const at = static_cast<uint8_t*>(info->si_addr);
    if (pages == nullptr || at < pages || at >= pages + 4 * g_pageSize) {
        std::signal(SIGSEGV, SIG_DFL);
        return;
    }
    g_held.fetch_add(1);
    while (!g_release.load()) {
    }
    // Every held writer comes here; the first opens the pages, the others find them open already.
    (void)mprotect(pages, 4 * g_pageSize, PROT_READ | PROT_WRITE);
}

class StoppedWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pageSize = size_t(sysconf(_SC_PAGESIZE));
        void* pages = mmap(nullptr, 4 * g_pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        g_pages = static_cast<uint8_t*>(pages);
        struct sigaction action = {};
        action.sa_sigaction = hold_writer;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGSEGV, &action, &previous_), 0);
        // Parts of 256 bytes.
        ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
        drain_all();
    }
    void TearDown() override
    {
        release();
        (void)sigaction(SIGSEGV, &previous_, nullptr);
        (void)munmap(g_pages.load(), 4 * g_pageSize);
        g_pages = nullptr;
    }

    // Starts a writer whose record (80 bytes, 96 with the time-sync record of an empty part) stops half-way until
    // release().
    void stop_a_writer()
    {
        const int before = g_held.load();
        writers_.emplace_back([] {
            xdiag_traceRecordDataWithText(&channel, kStopped, g_pages.load() + g_pageSize, 64, nullptr);
        });
        while (g_held.load() == before) {
            std::this_thread::yield();
        }
    }

    // A record that needs an empty part of its own, so every one moves the writer on.
    static void fill_part(char tag)
    {
        const std::string text(180, tag);
        xdiag_traceRecordWithText(&channel, kFiller, text.c_str());
    }

    void release()
    {
        g_release = true;
        for (std::thread& writer : writers_) {
            writer.join();
        }
        writers_.clear();
    }

    static uint64_t drops()
    {
        uint64_t count = 0;
        xdiag_trace_getNestedDropCount(&count);
        return count;
    }

    struct sigaction previous_ = {};
    std::vector<std::thread> writers_;
};

TEST_F(StoppedWriter, APartWithAStoppedWriterIsSkippedAndHandedOutOnceWhole)
{
    stop_a_writer(); // part 0
    fill_part('a');  // part 1
    fill_part('b');  // part 2
    fill_part('c');  // part 3
    fill_part('d');  // part 0 still has its writer inside: passed over, part 1 is written afresh
    EXPECT_EQ(sys().writeIndex, 1);
    EXPECT_EQ(drops(), 0u);
    uint32_t size = 0;
    uint8_t* data = nullptr;
    ASSERT_EQ(xdiag_trace_getBuffer(&size, &data), 0);
    EXPECT_EQ(size, 0u) << "the oldest part is not whole yet, and nothing newer goes before it";

    release();
    std::string order;
    uint32_t sequence = 0;
    for (const std::vector<uint8_t>& part : drain_all()) {
        const auto records = walk_part(part.data(), part.size());
        ASSERT_FALSE(records.empty());
        ASSERT_EQ(records[0].type, XDIAG_RECORD_TIMESYNC);
        EXPECT_GT(records[0].channel, sequence) << "parts come oldest first";
        sequence = records[0].channel;
        for (const auto& record : without_library_records(records)) {
            order += record.type == kStopped ? 's' : char(record.fixed.at(0));
        }
    }
    EXPECT_EQ(order, "sbcd");
}

TEST_F(StoppedWriter, WithNoPartToMoveToTheRecordIsDroppedAndCounted)
{
    stop_a_writer(); // part 0
    fill_part('a');  // part 1
    stop_a_writer(); // part 2
    fill_part('b');  // part 3
    stop_a_writer(); // part 0 is busy: part 1, over 'a'
    fill_part('c');  // part 2 is busy: part 3, over 'b'
    const uint32_t counted = sys().recordCount;
    const uint64_t dropped = drops();
    fill_part('d'); // parts 0, 1 and 2 each have their writer inside: nowhere to go
    EXPECT_EQ(drops(), dropped + 1);
    EXPECT_EQ(sys().recordCount, counted) << "a dropped record takes no number";

    release();
    fill_part('e'); // the writers have left: the word moves on to part 0
    EXPECT_EQ(sys().writeIndex, 0);
    EXPECT_EQ(sys().recordCount, counted + 2) << "the record and the anchor of the part it opens";
    std::string order;
    for (const std::vector<uint8_t>& part : drain_all()) {
        for (const auto& record : without_library_records(walk_part(part.data(), part.size()))) {
            order += record.type == kStopped ? 's' : char(record.fixed.at(0));
        }
    }
    EXPECT_EQ(order, "ssce") << "part 2's and part 1's stopped records, then c and e; part 0's went under e";
}

} // namespace
