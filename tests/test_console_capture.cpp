// Console-output capture: every xsys_printfA output becomes a message on "os/message" while that channel is on;
// the host's other hook entries keep working, and a failing host call is handed back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using namespace xdiag_test;

// Tests that printed output reaches the trace through a print hook. Each test installs the hook,
// switches the "os/message" channel by its enabled flag, prints, and reads back what was recorded.
// Hook table, flag and injected faults are global state, so TearDown clears the faults and turns
// the channel off.
class ConsoleCapture : public RecordCallTest {
protected:
    void TearDown() override
    {
        xsys_fault_clear();
        __atomic_store_n(&xdiag_trOsMessage.enabled, 0, __ATOMIC_RELAXED);
    }
};

int other_hook_calls = 0;
int32_t count_output(void*, const char*, va_list) { ++other_hook_calls; return 0; }

TEST_F(ConsoleCapture, RecordsOutputOnlyWhileOsMessageIsOn)
{
    // Installed while the channel is off, so the later records show that the flag takes effect
    // without hooking again.
    ASSERT_GE(xdiag_trace_printf_hook(), 0);
    xsys_printfA("off %d\n", 1);
    EXPECT_TRUE(records().empty());

    __atomic_store_n(&xdiag_trOsMessage.enabled, 1, __ATOMIC_RELAXED);
    xsys_printfA("on %d\n", 2);
    xsys_printfA("%s\n", "again");
    const std::vector<Record> written = records();
    ASSERT_EQ(written.size(), 2u);
    const char* texts[] = {"on 2\n", "again\n"};
    for (size_t i = 0; i < 2; ++i) {
        expect_layout(written[i], {XDIAG_RECORD_MESSAGE, text_bytes(texts[i]), false, {}}, uint32_t(xdiag_trOsMessage.id));
    }
    // Keeps the channel comparison above from passing merely because both ids are 0.
    EXPECT_NE(xdiag_trOsMessage.id, 0);
}

TEST_F(ConsoleCapture, KeepsTheHostsOtherEntries)
{
    xsys_printfAHooks table{};
    table.entries[0].hook = count_output;
    // Entry 1 stays empty between two used ones; the count of 2 below shows that both survived the
    // installation.
    table.entries[2].hook = count_output;
    ASSERT_GE(xsys_printfASetHooks(&table), 0);
    ASSERT_GE(xdiag_trace_printf_hook(), 0);
    __atomic_store_n(&xdiag_trOsMessage.enabled, 1, __ATOMIC_RELAXED);
    other_hook_calls = 0;
    xsys_printfA("x\n");
    EXPECT_EQ(other_hook_calls, 2);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(ConsoleCapture, HandsBackAFailingHostCall)
{
    const xsys_printfAHooks none{};
    ASSERT_GE(xsys_printfASetHooks(&none), 0);
    __atomic_store_n(&xdiag_trOsMessage.enabled, 1, __ATOMIC_RELAXED);
    for (const char* service : {"printfAHooks_init", "printfASetHooks"}) {
        SCOPED_TRACE(service);
        ASSERT_EQ(xsys_fault_inject(service, 0, 1, -77), 0);
        EXPECT_EQ(xdiag_trace_printf_hook(), -77);
        // The channel is on, so an empty result means the failed installation left no capture
        // behind.
        xsys_printfA("not captured\n");
        EXPECT_TRUE(records().empty());
    }
}

} // namespace
