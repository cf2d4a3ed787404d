// Task names: replacing and cutting names, the 100-slot table with reuse of cleared slots, listing order and
// capacity, the high-water mark, stale marking, a failed lock wait and the lock-free lookup under concurrent
// changes.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "xdiag.h"

namespace {

// The tests look straight into the library's table, because the slot numbers and the mark cannot
// be seen through the calls.
xdiag_trace_system& sys() { return __xdiag_trace_system; }

// The tests do not shut the library down at their end, and names outlive even a shutdown. The slot
// numbers and counts below therefore hold in a process that starts with an empty table. Readiness
// is left out, since task names do not need it.
void init_library() { ASSERT_EQ(xdiag_trace_init(4096, nullptr), 0); }

std::string name_of(uint32_t thread)
{
    // Starts as a non-null address, so "(none)" comes out only if the lookup itself wrote null. An
    // empty name stays distinguishable from no slot at all.
    const char* name = reinterpret_cast<const char*>(1);
    EXPECT_EQ(xdiag_trace_getTaskNameById(thread, &name), 0);
    return name != nullptr ? std::string(name) : std::string("(none)");
}

// Returns what the listing gives for a capacity, as pairs that compare easily. The count goes in
// as the capacity and comes back as the number of entries written.
std::vector<std::pair<uint32_t, std::string>> listing(int32_t capacity = 100)
{
    // At least one element, so that a real array is passed even for a capacity of zero or less.
    std::vector<xdiag_trace_task> tasks(capacity > 0 ? capacity : 1);
    int32_t count = capacity;
    EXPECT_EQ(xdiag_trace_getTasks(&count, tasks.data()), 0);
    std::vector<std::pair<uint32_t, std::string>> result;
    for (int32_t i = 0; i < count; ++i) {
        result.emplace_back(tasks[i].threadId, tasks[i].name);
    }
    return result;
}

using Listing = std::vector<std::pair<uint32_t, std::string>>;

TEST(TaskNames, SettingAgainReplacesTheNameInTheSameSlot)
{
    init_library();
    EXPECT_EQ(xdiag_traceSetTaskName(1000, "a rather long first name"), 0);
    EXPECT_EQ(xdiag_traceSetTaskName(1000, "short"), 0);
    // The count has not moved, so the second call found the slot by its thread id and took no new
    // one.
    EXPECT_EQ(sys().taskCount, 1);
    EXPECT_EQ(name_of(1000), "short");
    // The old name's tail is gone: the field is zero-filled behind the new name.
    for (size_t i = std::strlen("short"); i < XDIAG_TASK_NAME_SIZE; ++i) {
        EXPECT_EQ(sys().tasks[0].name[i], '\0') << i;
    }
}

TEST(TaskNames, NamesAreCutAtThirtyOneCharacters)
{
    init_library();
    struct Case {
        std::string name;
        std::string stored;
    };
    const std::string forty(40, 'n');
    // The field has 32 bytes, the last of them for the NUL. Lengths 31 and 32 lie on both sides of
    // the limit. The thread id stays the same, so each name replaces the one before in slot 0.
    for (const Case& c : {Case{forty, forty.substr(0, 31)}, Case{std::string(31, 'm'), std::string(31, 'm')},
                          Case{std::string(32, 'k'), std::string(31, 'k')}, Case{"", ""}}) {
        EXPECT_EQ(xdiag_traceSetTaskName(77, c.name.c_str()), 0);
        EXPECT_EQ(name_of(77), c.stored);
        EXPECT_EQ(sys().tasks[0].name[31], '\0');
    }
}

TEST(TaskNames, ThreadZeroMeansTheCallingThreadExceptInTheLookup)
{
    init_library();
    EXPECT_EQ(xdiag_traceSetTaskName(0, "main"), 0);
    EXPECT_EQ(name_of(xsys_thread_currentId()), "main");
    // The lookup takes 0 literally and does not turn it into the caller's id, so it finds nothing
    // here.
    EXPECT_EQ(name_of(0), "(none)");
    EXPECT_EQ(xdiag_traceClearTaskName(0), 0);
    EXPECT_EQ(name_of(xsys_thread_currentId()), "(none)");
}

TEST(TaskNames, FullTableChangesNothingUntilASlotIsCleared)
{
    init_library();
    // The slots are taken in order, so thread n sits in slot n - 1.
    for (uint32_t thread = 1; thread <= 100; ++thread) {
        ASSERT_EQ(xdiag_traceSetTaskName(thread, ("task" + std::to_string(thread)).c_str()), 0);
    }
    EXPECT_EQ(sys().taskCount, 100);
    // A full table is not reported: the status is 0 although the name was not stored.
    EXPECT_EQ(xdiag_traceSetTaskName(101, "late"), 0);
    EXPECT_EQ(name_of(101), "(none)");
    EXPECT_EQ(listing().size(), 100u);

    EXPECT_EQ(xdiag_traceClearTaskName(50), 0);
    EXPECT_EQ(xdiag_traceSetTaskName(101, "late"), 0);
    // Thread 50 had slot 49, and the newcomer takes over exactly that place.
    EXPECT_EQ(sys().tasks[49].threadId, 101u);
    EXPECT_EQ(name_of(101), "late");
    EXPECT_EQ(name_of(50), "(none)");
    EXPECT_EQ(sys().taskCount, 100);
}

TEST(TaskNames, ListingKeepsSlotOrderAcrossClearAndReuse)
{
    init_library();
    ASSERT_EQ(xdiag_traceSetTaskName(11, "T1"), 0);
    ASSERT_EQ(xdiag_traceSetTaskName(22, "T2"), 0);
    ASSERT_EQ(xdiag_traceSetTaskName(33, "T3"), 0);
    ASSERT_EQ(xdiag_traceClearTaskName(22), 0);
    EXPECT_EQ(listing(10), (Listing{{11, "T1"}, {33, "T3"}}));
    // The new thread fills the gap left by 22, so it is listed before 33 although it was named
    // later.
    ASSERT_EQ(xdiag_traceSetTaskName(44, "T4"), 0);
    EXPECT_EQ(listing(10), (Listing{{11, "T1"}, {44, "T4"}, {33, "T3"}}));
    // The count is the highest number of slots reached. It did not drop with the clearing, and
    // reusing a slot does not raise it.
    EXPECT_EQ(sys().taskCount, 3);
}

TEST(TaskNames, CapacityLimitsTheListingWithOrWithoutArray)
{
    init_library();
    ASSERT_EQ(xdiag_traceSetTaskName(11, "T1"), 0);
    ASSERT_EQ(xdiag_traceSetTaskName(22, "T2"), 0);
    ASSERT_EQ(xdiag_traceSetTaskName(33, "T3"), 0);
    struct Case {
        int32_t capacity;
        bool withArray;
        int32_t expected;
    };
    // The result is the smaller of the capacity and the number of named threads, and a negative
    // capacity counts as zero. With a null array the count is limited in the same way: of three
    // names, capacity 2 gives 2 and capacity 100 gives 3.
    for (const Case& c : {Case{1, true, 1}, Case{0, true, 0}, Case{0, false, 0}, Case{-1, true, 0},
                          Case{2, false, 2}, Case{100, false, 3}, Case{10, true, 3}}) {
        // One entry more than the largest capacity used with an array, so the entry behind the
        // result can be checked in each case.
        xdiag_trace_task tasks[11];
        std::memset(tasks, 'x', sizeof tasks);
        int32_t count = c.capacity;
        EXPECT_EQ(xdiag_trace_getTasks(&count, c.withArray ? tasks : nullptr), 0);
        EXPECT_EQ(count, c.expected) << c.capacity << " " << c.withArray;
        if (c.withArray) {
            if (c.expected > 0) {
                EXPECT_EQ(tasks[0].threadId, 11u);
                EXPECT_STREQ(tasks[0].name, "T1");
                // "T1" and its NUL take bytes 0 to 2, so byte 3 is the first that must keep its
                // filling.
                EXPECT_EQ(tasks[0].name[3], 'x') << "bytes after the NUL are left alone";
            }
            EXPECT_EQ(tasks[c.expected].name[0], 'x') << "written past the count";
        }
    }
}

TEST(TaskNames, ClearingANeverNamedThreadRaisesTheMarkOnly)
{
    init_library();
    ASSERT_EQ(xdiag_traceSetTaskName(11, "T1"), 0);
    EXPECT_EQ(name_of(0), "(none)") << "no empty slot below the mark";
    // Thread 99 has no slot, so the call picks the first empty one and clears that. It lies beyond
    // the mark, which rises from 1 to 2, while the listing skips the slot as empty.
    EXPECT_EQ(xdiag_traceClearTaskName(99), 0);
    EXPECT_EQ(sys().taskCount, 2);
    EXPECT_EQ(listing(), (Listing{{11, "T1"}}));
    // An empty slot carries thread id 0, so looking up 0 now finds one and gives its empty name
    // instead of null.
    EXPECT_EQ(name_of(0), "") << "an empty slot below the mark";
    // The empty slot is reused before the table grows again.
    EXPECT_EQ(xdiag_traceClearTaskName(98), 0);
    EXPECT_EQ(sys().taskCount, 2);
}

TEST(TaskNames, LookupGivesTheLastMatchingSlot)
{
    init_library();
    ASSERT_EQ(xdiag_traceSetTaskName(11, "T1"), 0);
    ASSERT_EQ(xdiag_traceSetTaskName(22, "T2"), 0);
    ASSERT_EQ(xdiag_traceSetTaskName(33, "T3"), 0);
    ASSERT_EQ(xdiag_traceClearTaskName(11), 0);
    ASSERT_EQ(xdiag_traceClearTaskName(33), 0);
    const char* name = nullptr;
    EXPECT_EQ(xdiag_trace_getTaskNameById(0, &name), 0);
    // Slots 0 and 2 are both empty and match id 0. Their names are equal as texts, so the
    // addresses are compared to tell which slot was chosen.
    EXPECT_EQ(name, sys().tasks[2].name);
}

TEST(TaskNames, OnlyAFoundSlotMarksTheDocumentStale)
{
    init_library();
    for (uint32_t thread = 1; thread <= 100; ++thread) {
        ASSERT_EQ(xdiag_traceSetTaskName(thread, "t"), 0);
    }
    struct Case {
        const char* what;
        std::function<int32_t()> change;
        int32_t expectedValid;
    };
    // The order matters. The first two cases need a table without an empty slot, and clearing
    // thread 7 later provides the one which the last clearing finds. That one marks the document
    // stale although no name changes.
    const std::vector<Case> cases = {
        {"set, full table", [] { return xdiag_traceSetTaskName(500, "x"); }, 1},
        {"clear, full table", [] { return xdiag_traceClearTaskName(500); }, 1},
        {"set existing", [] { return xdiag_traceSetTaskName(7, "renamed"); }, 0},
        {"clear existing", [] { return xdiag_traceClearTaskName(7); }, 0},
        {"clear, empty slot found", [] { return xdiag_traceClearTaskName(500); }, 0},
        {"listing", [] {
             int32_t count = 100;
             return xdiag_trace_getTasks(&count, nullptr);
         }, 1},
    };
    for (const Case& c : cases) {
        // Set by hand: the library is not ready here, so no block is built that would set it.
        sys().systemInfoValid = 1;
        EXPECT_EQ(c.change(), 0) << c.what;
        EXPECT_EQ(sys().systemInfoValid, c.expectedValid) << c.what;
    }
}

TEST(TaskNames, FailedLockWaitReturnsItsStatusAndChangesNothing)
{
    init_library();
    ASSERT_EQ(xdiag_traceSetTaskName(11, "T1"), 0);
    const std::vector<std::pair<const char*, std::function<int32_t()>>> changes = {
        {"set", [] { return xdiag_traceSetTaskName(22, "T2"); }},
        {"rename", [] { return xdiag_traceSetTaskName(11, "other"); }},
        {"clear", [] { return xdiag_traceClearTaskName(11); }},
    };
    for (const auto& change : changes) {
        sys().systemInfoValid = 1;
        // Exactly one wait fails, the first, so the fault is used up by the change under test.
        ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
        EXPECT_EQ(change.second(), XSYS_E_FAILED) << change.first;
        EXPECT_EQ(sys().systemInfoValid, 1) << change.first;
        EXPECT_EQ(sys().taskCount, 1) << change.first;
        // The lookup takes no lock, so it can check the table whatever the state of the fault.
        EXPECT_EQ(name_of(11), "T1") << change.first;
    }
    int32_t count = 5;
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
    EXPECT_EQ(xdiag_trace_getTasks(&count, nullptr), XSYS_E_FAILED);
    // The capacity passed in is still there: with one name stored, a listing that had run would
    // have given 1.
    EXPECT_EQ(count, 5);
    // The lock is free again.
    EXPECT_EQ(xdiag_traceSetTaskName(22, "T2"), 0);
    EXPECT_EQ(name_of(22), "T2");
}

TEST(TaskNames, WorkWithoutLockBeforeInitialisationAndKeepAcrossShutdown)
{
    ASSERT_EQ(sys().initialized, 0);
    // Any lock wait would now fail, so a successful call proves that the lock was not used.
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1000, XSYS_E_FAILED), 0);
    EXPECT_EQ(xdiag_traceSetTaskName(5, "early"), 0);
    // Removed before initialisation, where the lock comes into use.
    xsys_fault_clear();
    init_library();
    ASSERT_EQ(xdiag_trace_shutdown(), 0);
    init_library();
    EXPECT_EQ(name_of(5), "early");
    EXPECT_EQ(sys().taskCount, 1);
}

TEST(TaskNames, NullArgumentsChangeNothing)
{
    init_library();
    EXPECT_EQ(xdiag_traceSetTaskName(5, nullptr), 0);
    // A null name still gives the thread a slot, with an empty name: the lookup finds "" and not
    // "(none)".
    EXPECT_EQ(name_of(5), "");
    EXPECT_EQ(xdiag_trace_getTaskNameById(5, nullptr), 0);
    EXPECT_EQ(xdiag_trace_getTasks(nullptr, nullptr), 0);
}

// The lookup takes no lock: while names come and go it gives null or the address of a slot's name.
TEST(TaskNames, LockFreeLookupDuringChanges)
{
    init_library();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const char* name = nullptr;
            EXPECT_EQ(xdiag_trace_getTaskNameById(42, &name), 0);
            if (name != nullptr) {
                // Measured from the name in slot 0, a valid address is a whole number of slots
                // away. A remainder would mean a pointer into the middle of an entry.
                const ptrdiff_t offset = reinterpret_cast<const uint8_t*>(name) -
                                         reinterpret_cast<const uint8_t*>(&sys().tasks[0].name[0]);
                EXPECT_EQ(offset % ptrdiff_t(sizeof(xdiag_trace_task)), 0);
                EXPECT_LT(offset / ptrdiff_t(sizeof(xdiag_trace_task)), 5);
            }
        }
    });
    // Five thread ids, 40 to 44, take turns. Pass 0 names 40 and clears 42, pass 1 names 41 and
    // clears 43, so the thread being looked up comes and goes during the run.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(xdiag_traceSetTaskName(uint32_t(40 + i % 5), "worker"), 0);
        ASSERT_EQ(xdiag_traceClearTaskName(uint32_t(40 + (i + 2) % 5)), 0);
    }
    stop = true;
    reader.join();
    // Cleared slots are reused, so five ids never need more than five slots, however many passes
    // there are.
    EXPECT_LE(sys().taskCount, 5);
}

} // namespace
