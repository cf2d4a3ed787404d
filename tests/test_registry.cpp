// Channel registry: registration against the 400 limit, switching by id and by name (prefix rule, the protected
// "os/critical"), lookups, listing, the unlocked state before the first initialisation and a failed lock wait.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "xdiag.h"

namespace {

// Tests read and write the library's one global state directly through this reference, so a field
// set in a test stays set for whatever runs next in the same process.
xdiag_trace_system& sys() { return __xdiag_trace_system; }

// Has to differ from each value that is stored while the marks are in place, here 0 and 0x12345. A
// switch that stored 7 itself would look as if the channel had not been reached.
constexpr int32_t kUntouched = 7;

// Client descriptors with names and ids of their own.
struct ClientChannels {
    // The default preset id -5 is one that registration does not hand out, so a descriptor still
    // showing it was passed over. The registry keeps the addresses taken here, so an instance has
    // to stay alive while library calls walk its descriptors.
    explicit ClientChannels(size_t count, int32_t presetId = -5)
    {
        // Each descriptor holds a pointer into its string, and a short string stores its
        // characters inside the string object. Without the reserve, a growing vector would move
        // the strings and leave earlier descriptors with dangling names.
        names.reserve(count);
        // Sized in full before any address is taken, because a later reallocation would invalidate
        // the pointers collected in addresses.
        descriptors.resize(count);
        for (size_t i = 0; i < count; ++i) {
            names.push_back("client/channel" + std::to_string(i));
            descriptors[i] = xdiag_trace_channel{0, presetId, 4, 2, 0, names[i].c_str(), "client channel"};
            addresses.push_back(&descriptors[i]);
        }
    }
    std::vector<std::string> names;
    std::vector<xdiag_trace_channel> descriptors;
    std::vector<xdiag_trace_channel*> addresses;
};

// An ASSERT inside a helper returns from the helper alone: a failed initialisation marks the test
// as failed, but the calling test still runs on.
void init_library() { ASSERT_EQ(xdiag_trace_init(4096, nullptr), 0); }

// Every registered channel but "os/critical" gets a value no operation under test stores.
void mark_untouched()
{
    for (int32_t i = 0; i < sys().channelCount; ++i) {
        // Told apart by address, not by name. Its switch word is left as it is because several
        // tests compare it with XDIAG_CHANNEL_ON_MARKED after a call that must not change it.
        if (sys().channels[i] != &xdiag_trOsCritical) {
            sys().channels[i]->enabled = kUntouched;
        }
    }
}

// Works only after mark_untouched(): a channel counts as switched when its word is no longer
// kUntouched. Names come back in registry order, whatever order the ids or patterns were given in,
// and "os/critical" is left out.
std::vector<std::string> switched_names()
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < sys().channelCount; ++i) {
        if (sys().channels[i] != &xdiag_trOsCritical && sys().channels[i]->enabled != kUntouched) {
            names.push_back(sys().channels[i]->name);
        }
    }
    return names;
}

// compare() looks at no more than prefix.size() characters, and a text shorter than the prefix
// compares unequal, so "os" does not start with "os/".
bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Initialisation leaves 101 channels, so 299 of the 310 clients fit (101 + 299 = 400) and the last
// eleven are dropped while the call still returns 0.
TEST(Registration, StopsAtFourHundredAndLeavesTheRestUntouched)
{
    init_library();
    ClientChannels clients(310);
    // Set to 1 by hand so that the 0 read afterwards can only come from the registration.
    sys().systemInfoValid = 1;
    ASSERT_EQ(xdiag_trace_registerChannels(310, clients.addresses.data()), 0);
    EXPECT_EQ(sys().channelCount, 400);
    EXPECT_EQ(sys().systemInfoValid, 0);
    // An id is the slot index plus one: client 0 lands in slot 101 with id 102, and client 298
    // takes the last slot, 399, with id 400.
    for (int i = 0; i < 299; ++i) {
        EXPECT_EQ(clients.descriptors[i].id, 102 + i);
        EXPECT_EQ(sys().channels[101 + i], &clients.descriptors[i]);
    }
    for (int i = 299; i < 310; ++i) {
        EXPECT_EQ(clients.descriptors[i].id, -5) << i;
    }

    // A full registry still reports success and still marks the document stale.
    ClientChannels late(1, 9);
    sys().systemInfoValid = 1;
    EXPECT_EQ(xdiag_trace_registerChannels(1, late.addresses.data()), 0);
    EXPECT_EQ(sys().channelCount, 400);
    EXPECT_EQ(late.descriptors[0].id, 9);
    EXPECT_EQ(sys().systemInfoValid, 0);
}

// Slots and ids are given out per stored descriptor, not per array position: the entry behind the
// null gets 103 rather than 104, and the count grows by two.
TEST(Registration, NullEntriesTakeNoPlaceAndNoId)
{
    init_library();
    ClientChannels clients(2);
    xdiag_trace_channel* entries[] = {clients.addresses[0], nullptr, clients.addresses[1]};
    ASSERT_EQ(xdiag_trace_registerChannels(3, entries), 0);
    EXPECT_EQ(sys().channelCount, 103);
    EXPECT_EQ(clients.descriptors[0].id, 102);
    EXPECT_EQ(clients.descriptors[1].id, 103);
}

// The array is not read when the count is zero or negative, nor when it is null despite a count of
// 2. The one client is offered in the first two cases, and its id must still be -5 at the end.
TEST(Registration, EmptyOrNullArraysRegisterNothingButMarkStale)
{
    init_library();
    struct Case {
        int32_t count;
        bool nullArray;
    };
    ClientChannels clients(1);
    for (const Case& c : {Case{0, false}, Case{-3, false}, Case{0, true}, Case{2, true}}) {
        // Raised again for each case, since the previous call has just cleared it.
        sys().systemInfoValid = 1;
        EXPECT_EQ(xdiag_trace_registerChannels(c.count, c.nullArray ? nullptr : clients.addresses.data()), 0);
        EXPECT_EQ(sys().channelCount, 101) << c.count;
        EXPECT_EQ(sys().systemInfoValid, 0) << c.count;
    }
    EXPECT_EQ(clients.descriptors[0].id, -5);
}

// Nothing filters duplicates. The descriptor fills slots 101 and 102, and its single id field is
// written twice, first 102 and then 103.
TEST(Registration, SameDescriptorTwiceTakesTheLaterId)
{
    init_library();
    ClientChannels clients(1);
    xdiag_trace_channel* twice[] = {clients.addresses[0], clients.addresses[0]};
    ASSERT_EQ(xdiag_trace_registerChannels(2, twice), 0);
    EXPECT_EQ(sys().channels[101], clients.addresses[0]);
    EXPECT_EQ(sys().channels[102], clients.addresses[0]);
    EXPECT_EQ(clients.descriptors[0].id, 103);

    // Starts non-null so that the null expected for id 102 proves the call wrote it. Id 102 finds
    // nothing although slot 101 is taken, because the descriptor in it now says 103.
    xdiag_trace_channel* found = clients.addresses[0];
    EXPECT_EQ(xdiag_trace_getChannelById(102, &found), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(xdiag_trace_getChannelById(103, &found), 0);
    EXPECT_EQ(found, clients.addresses[0]);
}

// With the global flag set, registration overwrites the switch word whatever it held: 0 and -9
// both become 1.
TEST(Registration, EnableAllSwitchesRegisteredDescriptorsOn)
{
    init_library();
    ClientChannels clients(2);
    clients.descriptors[1].enabled = -9;
    sys().enableAllChannels = 1;
    ASSERT_EQ(xdiag_trace_registerChannels(2, clients.addresses.data()), 0);
    // Cleared once the registration is done, because the flag is global state and not part of the
    // call.
    sys().enableAllChannels = 0;
    EXPECT_EQ(clients.descriptors[0].enabled, 1);
    EXPECT_EQ(clients.descriptors[1].enabled, 1);
}

// The predicate stays empty for patterns that should reach nothing, and switched is the exact
// number of channels expected, "os/critical" not counted.
struct NameCase {
    const char* pattern;
    size_t switched;
    std::function<bool(const std::string&)> matches;
};

TEST(SwitchByName, PatternsReachExactlyTheirChannels)
{
    init_library();
    const std::vector<NameCase> cases = {
        {"*", 100, [](const std::string&) { return true; }},
        {"*acq", 100, [](const std::string&) { return true; }},
        {"comm/*", 33, [](const std::string& n) { return starts_with(n, "comm/"); }},
        {"comm/*/system", 33, [](const std::string& n) { return starts_with(n, "comm/"); }},
        {"comm/http/*", 7, [](const std::string& n) { return starts_with(n, "comm/http/"); }},
        {"comm/http/tc*", 1, [](const std::string& n) { return n == "comm/http/tcp"; }},
        {"acq/cycle*", 2, [](const std::string& n) { return starts_with(n, "acq/cycle"); }},
        {"os/*", 12, [](const std::string& n) { return starts_with(n, "os/"); }},
        {"acq/cycle", 1, [](const std::string& n) { return n == "acq/cycle"; }},
        {"test/timing", 1, [](const std::string& n) { return n == "test/timing"; }},
        {"acq/cycle ", 0, nullptr},
        {"Acq/cycle", 0, nullptr},
        {"acq/cycl", 0, nullptr},
        {"os/critical", 0, nullptr},
        {"os/critical*", 0, nullptr},
        {"", 0, nullptr},
        {"zzz/*", 0, nullptr},
    };
    for (const NameCase& c : cases) {
        // Renewed for each pattern, otherwise channels reached by an earlier one would be counted
        // again.
        mark_untouched();
        EXPECT_EQ(xdiag_trace_enableChannelsByName(c.pattern, 0), 0);
        const std::vector<std::string> switched = switched_names();
        EXPECT_EQ(switched.size(), c.switched) << "'" << c.pattern << "'";
        for (const std::string& name : switched) {
            // The predicate is tested before it is called, since calling an empty std::function
            // throws. A channel reached by a pattern with no predicate therefore fails the check
            // instead of ending the test.
            EXPECT_TRUE(c.matches && c.matches(name)) << "'" << c.pattern << "' reached " << name;
        }
        EXPECT_EQ(xdiag_trOsCritical.enabled, XDIAG_CHANNEL_ON_MARKED) << c.pattern;
    }
}

// The word is not reduced to 0 or 1: -1 and 0x12345 arrive unchanged, and in both of the checked
// channels under the prefix.
TEST(SwitchByName, StoresTheValueAsGiven)
{
    init_library();
    for (int32_t value : {1, 0, -1, 0x12345, XDIAG_CHANNEL_ON_MARKED}) {
        EXPECT_EQ(xdiag_trace_enableChannelsByName("comm/http/*", value), 0);
        EXPECT_EQ(xdiag_trCommTcpTransport.enabled, value);
        EXPECT_EQ(xdiag_trCommHttpServer.enabled, value);
    }
}

// Names need not be unique. An exact name stops at the first match in registry order, here the
// built-in channel with id 1, while a pattern with a star goes on to the clients of the same name
// further back.
TEST(SwitchByName, ExactNameSwitchesOnlyTheFirstMatch)
{
    init_library();
    ClientChannels clients(2);
    clients.names[0] = clients.names[1] = "acq/cycle";
    clients.descriptors[0].name = clients.descriptors[1].name = "acq/cycle";
    ASSERT_EQ(xdiag_trace_registerChannels(2, clients.addresses.data()), 0);
    EXPECT_EQ(xdiag_trace_enableChannelsByName("acq/cycle", 3), 0);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 3);
    EXPECT_EQ(clients.descriptors[0].enabled, 0);
    EXPECT_EQ(clients.descriptors[1].enabled, 0);
    EXPECT_EQ(xdiag_trace_enableChannelsByName("acq/cycle*", 4), 0);
    EXPECT_EQ(clients.descriptors[1].enabled, 4);
}

// Protection belongs to the one built-in descriptor, not to its name. The search by exact name
// passes over that descriptor at id 74 and goes on to the client's channel at id 102.
TEST(SwitchByName, LookAlikeCriticalChannelIsNotProtected)
{
    init_library();
    xdiag_trace_channel lookAlike{0, 0, 1, 0, 0, "os/critical", "a client's own"};
    xdiag_trace_channel* entries[] = {&lookAlike};
    ASSERT_EQ(xdiag_trace_registerChannels(1, entries), 0);
    EXPECT_EQ(xdiag_trace_enableChannelsByName("os/critical", 1), 0);
    EXPECT_EQ(lookAlike.enabled, 1);
    EXPECT_EQ(xdiag_trOsCritical.enabled, XDIAG_CHANNEL_ON_MARKED);

    // Both channels called "os/critical" are asked for by id, and only the client's takes the 0.
    const int32_t ids[] = {74, 102};
    EXPECT_EQ(xdiag_trace_enableChannels(2, ids, 0), 0);
    EXPECT_EQ(lookAlike.enabled, 0);
    EXPECT_EQ(xdiag_trOsCritical.enabled, XDIAG_CHANNEL_ON_MARKED);
}

// Of the eight ids, 1, 38 and 101 name channels that may be switched. 74 is the protected one, and
// 0, 102, -1 and 1000 belong to no registered channel; they are skipped without an error and
// without stopping the ids behind them.
TEST(SwitchById, OnlyRegisteredIdsAreSwitched)
{
    init_library();
    mark_untouched();
    const int32_t ids[] = {1, 74, 101, 0, 102, -1, 1000, 38};
    EXPECT_EQ(xdiag_trace_enableChannels(8, ids, 0x12345), 0);
    // The expected list is in registry order, so id 38 comes before 101 although it was requested
    // last.
    EXPECT_EQ(switched_names(), (std::vector<std::string>{"acq/cycle", "comm/http/tcp", "test/timing"}));
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 0x12345);
    EXPECT_EQ(xdiag_trOsCritical.enabled, XDIAG_CHANNEL_ON_MARKED);

    mark_untouched();
    EXPECT_EQ(xdiag_trace_enableChannels(0, ids, 0), 0);
    EXPECT_EQ(xdiag_trace_enableChannels(-1, ids, 0), 0);
    EXPECT_EQ(xdiag_trace_enableChannels(3, nullptr, 0), 0);
    EXPECT_TRUE(switched_names().empty());
}

// A miss is not an error: the call returns 0 and stores null. Each lookup starts from an unrelated
// descriptor, so a result that was never written shows up as a wrong value.
TEST(ChannelLookup, ByIdAndByName)
{
    init_library();
    struct IdCase {
        int32_t id;
        xdiag_trace_channel* expected;
    };
    for (const IdCase& c : {IdCase{1, &xdiag_trAcqCycle}, IdCase{74, &xdiag_trOsCritical},
                            IdCase{101, &xdiag_trTestTiming}, IdCase{0, nullptr}, IdCase{102, nullptr},
                            IdCase{-1, nullptr}}) {
        xdiag_trace_channel* found = &xdiag_trOsFile;
        EXPECT_EQ(xdiag_trace_getChannelById(c.id, &found), 0);
        EXPECT_EQ(found, c.expected) << c.id;
    }
    struct NameLookup {
        const char* name;
        xdiag_trace_channel* expected;
    };
    for (const NameLookup& c : {NameLookup{"acq/cycle", &xdiag_trAcqCycle}, NameLookup{"os/critical", &xdiag_trOsCritical},
                                NameLookup{"comm/http/tcp", &xdiag_trCommTcpTransport}, NameLookup{"acq/*", nullptr},
                                NameLookup{"*", nullptr}, NameLookup{"acq/cycle ", nullptr},
                                NameLookup{"ACQ/CYCLE", nullptr}, NameLookup{nullptr, nullptr}}) {
        xdiag_trace_channel* found = &xdiag_trOsFile;
        EXPECT_EQ(xdiag_trace_getChannelByName(c.name, &found), 0);
        EXPECT_EQ(found, c.expected) << (c.name != nullptr ? c.name : "(null)");
    }
}

// Without an array the call reports the total of 101 and ignores the incoming count. With one, it
// copies at most that many and reports how many it copied, so 500 gives 101, and -3 gives 0.
TEST(ChannelListing, CapacityLimitsTheCopy)
{
    init_library();
    struct Case {
        int32_t capacity;
        bool withArray;
        int32_t expected;
    };
    for (const Case& c : {Case{0, false, 101}, Case{5, false, 101}, Case{-3, false, 101}, Case{10, true, 10},
                          Case{500, true, 101}, Case{101, true, 101}, Case{1, true, 1}, Case{0, true, 0},
                          Case{-3, true, 0}}) {
        // Larger than the greatest capacity tried and filled with a marker, so the element just
        // behind the copied ones can be read and must still hold the marker.
        std::vector<xdiag_trace_channel*> array(501, &xdiag_trOsFile);
        int32_t count = c.capacity;
        EXPECT_EQ(xdiag_trace_getChannels(&count, c.withArray ? array.data() : nullptr), 0);
        EXPECT_EQ(count, c.expected) << c.capacity << " " << c.withArray;
        if (!c.withArray) {
            continue;
        }
        for (int32_t i = 0; i < c.expected; ++i) {
            EXPECT_EQ(array[i]->id, i + 1);
        }
        EXPECT_EQ(array[c.expected], &xdiag_trOsFile) << "written past the count";
    }
}

// Needs a process in which the library has not been initialised yet, which the first assertion
// enforces. The built-in descriptors exist by then but are not in the registry, so lookups,
// listing and switching find nothing and still return 0.
TEST(RegistryBeforeInit, NothingIsRegisteredAndNothingSwitches)
{
    ASSERT_EQ(sys().initialized, 0);
    xdiag_trace_channel* found = &xdiag_trOsFile;
    EXPECT_EQ(xdiag_trace_getChannelById(1, &found), 0);
    EXPECT_EQ(found, nullptr);
    found = &xdiag_trOsFile;
    EXPECT_EQ(xdiag_trace_getChannelByName("acq/cycle", &found), 0);
    EXPECT_EQ(found, nullptr);
    int32_t count = 10;
    std::vector<xdiag_trace_channel*> array(10);
    EXPECT_EQ(xdiag_trace_getChannels(&count, array.data()), 0);
    EXPECT_EQ(count, 0);
    count = 100;
    EXPECT_EQ(xdiag_trace_getChannels(&count, nullptr), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(xdiag_trace_enableChannelsByName("*", 1), 0);
    // "acq/cycle" still has id 0 here, so asking for id 0 would switch it if the ids were matched
    // against descriptors outside the registry.
    const int32_t ids[] = {0, 1};
    EXPECT_EQ(xdiag_trace_enableChannels(2, ids, 1), 0);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 0);
    EXPECT_EQ(xdiag_trAcqCycle.id, 0);
}

// Before initialisation the registry is empty, so the client gets slot 0 and id 1. The first
// initialisation replaces the list with the 101 built-in channels and does not touch the dropped
// descriptor, whose id goes stale.
TEST(RegistryBeforeInit, RegistrationIsDroppedByTheFirstInitialisation)
{
    ClientChannels clients(1);
    ASSERT_EQ(xdiag_trace_registerChannels(1, clients.addresses.data()), 0);
    EXPECT_EQ(sys().channelCount, 1);
    EXPECT_EQ(clients.descriptors[0].id, 1);
    xdiag_trace_channel* found = nullptr;
    EXPECT_EQ(xdiag_trace_getChannelByName("client/channel0", &found), 0);
    EXPECT_EQ(found, clients.addresses[0]);

    init_library();
    EXPECT_EQ(sys().channelCount, 101);
    EXPECT_EQ(xdiag_trace_getChannelByName("client/channel0", &found), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(clients.descriptors[0].id, 1); // now also the id of "acq/cycle"
}

// Shutdown leaves the registry filled: the channel can still be switched and found by its id.
TEST(RegistryAfterShutdown, OperationsWorkWithoutTheLock)
{
    init_library();
    ASSERT_EQ(xdiag_trace_shutdown(), 0);
    // A wait would fail now; none may be attempted.
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1000, XSYS_E_FAILED), 0);
    EXPECT_EQ(xdiag_trace_enableChannelsByName("acq/cycle", 1), 0);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 1);
    xdiag_trace_channel* found = nullptr;
    EXPECT_EQ(xdiag_trace_getChannelById(1, &found), 0);
    EXPECT_EQ(found, &xdiag_trAcqCycle);
    // Drops the failures that are still armed, as none of the calls above was meant to use one up.
    xsys_fault_clear();
}

// One failure is armed per operation, and each has to return that status before it changes the
// count, the stale mark or a switch word.
TEST(RegistryLockFailure, EveryOperationReturnsTheStatusAndChangesNothing)
{
    init_library();
    ClientChannels clients(1);
    xdiag_trace_channel* const sentinel = &xdiag_trOsFile;
    const int32_t ids[] = {1};
    const std::vector<std::pair<const char*, std::function<int32_t()>>> operations = {
        {"register", [&] { return xdiag_trace_registerChannels(1, clients.addresses.data()); }},
        {"by id", [&] { return xdiag_trace_enableChannels(1, ids, 1); }},
        {"by name", [&] { return xdiag_trace_enableChannelsByName("*", 1); }},
    };
    for (const auto& operation : operations) {
        sys().systemInfoValid = 1;
        ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
        EXPECT_EQ(operation.second(), XSYS_E_FAILED) << operation.first;
        EXPECT_EQ(sys().channelCount, 101);
        EXPECT_EQ(sys().systemInfoValid, 1) << operation.first;
        EXPECT_EQ(xdiag_trAcqCycle.enabled, 0) << operation.first;
    }

    xdiag_trace_channel* found = sentinel;
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
    EXPECT_EQ(xdiag_trace_getChannelById(1, &found), XSYS_E_FAILED);
    // The outputs differ on failure: the lookup by id has already stored null, whereas the lookup
    // by name leaves the caller's pointer alone, and the listing leaves both count and array as
    // they were.
    EXPECT_EQ(found, nullptr);

    found = sentinel;
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
    EXPECT_EQ(xdiag_trace_getChannelByName("acq/cycle", &found), XSYS_E_FAILED);
    EXPECT_EQ(found, sentinel);

    int32_t count = 10;
    std::vector<xdiag_trace_channel*> array(10, sentinel);
    ASSERT_EQ(xsys_fault_inject("mutex_wait", 0, 1, XSYS_E_FAILED), 0);
    EXPECT_EQ(xdiag_trace_getChannels(&count, array.data()), XSYS_E_FAILED);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(array[0], sentinel);

    // The lock was never left held: the next operation waits and succeeds.
    EXPECT_EQ(xdiag_trace_enableChannelsByName("acq/cycle", 1), 0);
    EXPECT_EQ(xdiag_trAcqCycle.enabled, 1);
}

// Two threads switch overlapping sets of channels under changing values while a third reads the
// words. No final value is checked, because the order in which the two writers finish is open.
TEST(RegistryConcurrency, EmittersReadSwitchWordsWhileOthersSwitch)
{
    init_library();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> seenOn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The sum gives the reads a use; its value depends on timing and is not compared with
            // anything.
            seenOn += xdiag_traceIsOn(&xdiag_trCommHttpServer) + xdiag_traceIsOn(&xdiag_trAcqCycle);
        }
    });
    std::thread byId([&] {
        const int32_t ids[] = {1, 32};
        for (int i = 0; i < 2000; ++i) {
            EXPECT_EQ(xdiag_trace_enableChannels(2, ids, i & 1), 0);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(xdiag_trace_enableChannelsByName("comm/*", i & 1), 0);
        xdiag_trace_channel* found = nullptr;
        EXPECT_EQ(xdiag_trace_getChannelByName("comm/http/server", &found), 0);
        EXPECT_EQ(found, &xdiag_trCommHttpServer);
    }
    // The reader runs until stop is set, so it is joined last: the writers finish first, which
    // keeps it reading during all of their switches.
    byId.join();
    stop = true;
    reader.join();
}

} // namespace
