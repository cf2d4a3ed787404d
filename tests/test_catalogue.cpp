// The built-in catalogue: values as loaded, the naming rule of the exported objects, ids after the first
// initialisation.
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdiag.h"

namespace {

// Checks the built-in channel descriptors against fixed expectations. catalogue() expands the
// library's channel list into entries that pair each descriptor with its object's name; one test
// compares the values before initialisation, the other the ids that initialisation assigns. The
// ids live in global descriptors, so the first test needs a process in which the library has not
// been initialised yet.
struct Entry {
    const xdiag_trace_channel* descriptor;
    std::string object;
};

std::vector<Entry> catalogue()
{
// Uses only the suffix of each row: OsCritical becomes &xdiag_trOsCritical and the string
// "xdiag_trOsCritical".
#define XDIAG_TEST_ENTRY_(suffix, name, level, visibility, enabled, description) \
    Entry{&xdiag_tr##suffix, "xdiag_tr" #suffix},
    return {XDIAG_BUILTIN_CHANNELS(XDIAG_TEST_ENTRY_)};
#undef XDIAG_TEST_ENTRY_
}

// The object name a channel name gives: segments with their first letter raised, four segments with inner
// capitals, two historical exceptions.
std::string object_name_for(const std::string& name)
{
    // By the plain rule these would give xdiag_trObjectIdCounter and xdiag_trCommHttpTcp.
    static const std::map<std::string, std::string> exceptions = {{"object/idCounter", "xdiag_trIdCounter"},
                                                                  {"comm/http/tcp", "xdiag_trCommTcpTransport"}};
    static const std::map<std::string, std::string> segments = {
        {"zelnamer", "ZelNamer"}, {"zelsocket", "ZelSocket"}, {"websocket", "WebSocket"}, {"eip", "EIP"}};
    if (auto found = exceptions.find(name); found != exceptions.end()) {
        return found->second;
    }
    std::string result = "xdiag_tr";
    size_t start = 0;
    // "os/critical" adds "Os" from position 0, then "Critical" from position 3, where no further
    // slash ends the loop.
    while (start <= name.size()) {
        const size_t slash = name.find('/', start);
        std::string segment = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (auto special = segments.find(segment); special != segments.end()) {
            segment = special->second;
        } else if (!segment.empty()) {
            // The cast matters because toupper is undefined for negative char values other than
            // EOF.
            segment[0] = char(std::toupper(static_cast<unsigned char>(segment[0])));
        }
        result += segment;
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return result;
}

TEST(Catalogue, ValuesAsLoaded)
{
    const auto entries = catalogue();
    ASSERT_EQ(entries.size(), 101u);
    std::map<int, int> levels, visibilities;
    std::vector<std::string> onByDefault;
    std::set<std::string> names;
    for (const Entry& entry : entries) {
        const xdiag_trace_channel& channel = *entry.descriptor;
        EXPECT_EQ(channel.id, 0) << channel.name;
        EXPECT_EQ(object_name_for(channel.name), entry.object);
        EXPECT_TRUE(names.insert(channel.name).second) << "duplicate " << channel.name;
        // `enabled` can hold other non-zero values than 1, such as the marked state checked below,
        // so it is reduced to 0 or 1 first.
        EXPECT_EQ(channel.defaultOn, channel.enabled != 0 ? 1 : 0) << channel.name;
        ++levels[channel.level];
        ++visibilities[channel.visibility];
        if (channel.enabled != 0) {
            onByDefault.push_back(channel.name);
        }
    }
    // The counts in each map add up to the 101 entries, so a channel that changes level or
    // visibility shows up in two counts.
    EXPECT_EQ(levels, (std::map<int, int>{{1, 1}, {3, 39}, {4, 61}}));
    EXPECT_EQ(visibilities, (std::map<int, int>{{0, 11}, {1, 7}, {2, 83}}));
    // A vector, not a set: the channels must also come in catalogue order.
    EXPECT_EQ(onByDefault, (std::vector<std::string>{"os/critical", "os/console", "script/exceptions",
                                                     "script/console", "test/run", "test/output", "test/details",
                                                     "test/timing"}));
    EXPECT_EQ(xdiag_trOsCritical.enabled, XDIAG_CHANNEL_ON_MARKED);
    EXPECT_EQ(xdiag_trOsCritical.level, 1);
    EXPECT_STREQ(xdiag_trCommEthernetReceivePacket.description, xdiag_trCommEthernetSendPacket.description);
}

TEST(Catalogue, FirstInitialisationGivesRowNumbersAsIds)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    const auto entries = catalogue();
    for (size_t row = 0; row < entries.size(); ++row) {
        // Ids start at 1, so row 0 gets 1 and xdiag_trOsCritical, with id 74, is row 73.
        EXPECT_EQ(entries[row].descriptor->id, int32_t(row + 1)) << entries[row].object;
    }
    EXPECT_EQ(xdiag_trOsCritical.id, 74);
    EXPECT_EQ(xdiag_trOsMessage.id, 76);
    EXPECT_STREQ(xdiag_trCommTcpTransport.name, "comm/http/tcp");
}

} // namespace
