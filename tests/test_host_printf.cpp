// Console output hooks: every installed entry sees (context, format, arguments), in order, and the table reads
// back as installed.
#include <atomic>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

#include "xsys.h"

namespace {

// One log per table entry, passed as that entry's context, so a call that reaches the wrong entry
// shows up in the wrong log.
struct Seen {
    std::vector<std::string> calls;
};

// Logs the raw format and the formatted text, joined by a bar, so one string proves that both
// arrived.
int32_t record_hook(void* context, const char* format, va_list arguments)
{
    char text[128];
    vsnprintf(text, sizeof text, format, arguments);
    static_cast<Seen*>(context)->calls.push_back(std::string(format) + "|" + text);
    return 1;
}

int32_t tagged_hook(void* context, const char* format, va_list arguments)
{
    char text[128];
    // Formatting consumes the va_list. When two entries are installed, each needs a fresh copy of
    // the arguments, or the later one would format garbage.
    vsnprintf(text, sizeof text, format, arguments);
    static_cast<Seen*>(context)->calls.push_back(std::string("tagged:") + text);
    return 1;
}

class HostPrintf : public ::testing::Test {
protected:
    // Hooks and faults are process-wide and the contexts are locals of the test bodies. Installing
    // an all-null table here keeps later output from reaching a log that no longer exists.
    void TearDown() override
    {
        xsys_fault_clear();
        const xsys_printfAHooks none{};
        xsys_printfASetHooks(&none);
    }
};

TEST_F(HostPrintf, EveryNonNullEntryReceivesContextFormatAndArguments)
{
    Seen first, third;
    xsys_printfAHooks table{};
    table.entries[0] = {record_hook, &first};
    table.entries[2] = {tagged_hook, &third};
    ASSERT_EQ(xsys_printfASetHooks(&table), 0);
    // The result is the length of the text, not something from the hooks, which return 1: "value
    // 17 of x" is 13 characters and the line feed makes 14.
    EXPECT_EQ(xsys_printfA("value %d of %s\n", 17, "x"), 14);
    EXPECT_EQ(first.calls, std::vector<std::string>{"value %d of %s\n|value 17 of x\n"});
    EXPECT_EQ(third.calls, std::vector<std::string>{"tagged:value 17 of x\n"});
}

TEST_F(HostPrintf, ReplacingTheSecondEntryKeepsTheOthers)
{
    Seen first, second, third;
    xsys_printfAHooks table{};
    table.entries[0] = {record_hook, &first};
    table.entries[2] = {record_hook, &third};
    ASSERT_EQ(xsys_printfASetHooks(&table), 0);

    // Changing one entry takes a read, an edit and an install of the whole table, because an
    // install replaces all entries together.
    xsys_printfAHooks current;
    ASSERT_EQ(xsys_printfAHooks_init(&current), 0);
    EXPECT_EQ(current.entries[0].hook, &record_hook);
    EXPECT_EQ(current.entries[0].context, &first);
    EXPECT_EQ(current.entries[1].hook, nullptr);
    EXPECT_EQ(current.entries[2].context, &third);
    current.entries[1] = {tagged_hook, &second};
    ASSERT_EQ(xsys_printfASetHooks(&current), 0);

    table.entries[0].context = nullptr; // the installed table is a copy
    xsys_printfA("%s", "hi");
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(second.calls, std::vector<std::string>{"tagged:hi"});
    EXPECT_EQ(third.calls.size(), 1u);
}

TEST_F(HostPrintf, FailedInstallKeepsTheOldTable)
{
    Seen seen;
    xsys_printfAHooks table{};
    table.entries[1] = {record_hook, &seen};
    // The injected fault makes the next install fail. No hook was installed before it, so the
    // print below must leave the log empty.
    ASSERT_EQ(xsys_fault_inject("printfASetHooks", 0, 1, XSYS_E_FAILED), 0);
    EXPECT_EQ(xsys_printfASetHooks(&table), XSYS_E_FAILED);
    xsys_printfA("none\n");
    EXPECT_TRUE(seen.calls.empty());
    EXPECT_EQ(xsys_printfASetHooks(nullptr), XSYS_E_INVALID);
    EXPECT_EQ(xsys_printfAHooks_init(nullptr), XSYS_E_INVALID);
}

int32_t counting_hook(void* context, const char*, va_list)
{
    __atomic_fetch_add(static_cast<int*>(context), 1, __ATOMIC_RELAXED);
    return 1;
}

TEST_F(HostPrintf, InstallingWhileOtherThreadsPrintIsSafe)
{
    // A plain int can serve as the context because the hook and the checks below touch it only
    // through atomic operations while threads may share it.
    int calls = 0;
    xsys_printfAHooks table{};
    table.entries[1] = {counting_hook, &calls};
    std::atomic<bool> stop{false};
    std::thread printer([&] {
        while (!stop)
            xsys_printfA("%s", "");
    });
    for (int i = 0; i < 200; ++i) {
        xsys_printfAHooks current;
        ASSERT_EQ(xsys_printfAHooks_init(&current), 0);
        // Even rounds install the counting hook and odd rounds clear it. The last round is 199,
        // which is odd, so the loop ends with no hook in this entry.
        current.entries[1] = i % 2 == 0 ? table.entries[1] : xsys_printfAHookEntry{};
        ASSERT_EQ(xsys_printfASetHooks(&current), 0);
    }
    stop = true;
    printer.join();
    // Read after the join, when the printer can add nothing more, so any later increase could only
    // come from the print below.
    const int before = __atomic_load_n(&calls, __ATOMIC_RELAXED);
    xsys_printfA("%s", "");
    EXPECT_EQ(__atomic_load_n(&calls, __ATOMIC_RELAXED), before) << "the last table installed has no hook";
}

} // namespace
