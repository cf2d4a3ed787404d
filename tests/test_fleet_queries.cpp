// The --json records as an analytic engine takes them: two hosts' logs read as one into NDJSON, loaded into
// DuckDB by tools/analytics/fleet_queries.cjs, which must find each host's loudest channels and its lost
// ranges. Skipped where scripts/setup --analytics has not installed DuckDB's package.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_runner.h"
#include "log_builder.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

using namespace xdiag_test::sample_times;

// `cycles` records on channel 1 (acq/cycle) then `vision` on channel 7, named late; `lostAfter` records in, a
// loss of `lost` records.
std::vector<uint8_t> hostLog(const std::string& host, int cycles, int vision, int lostAfter, uint32_t lost)
{
    PartBuilder parts;
    parts.timeSync(kUpper + 1000, 1);
    parts.anchor(kUpper + 1000, kStart);
    parts.name(1000, XDIAG_NAME_CHANNEL, 7, "vision/blob");
    uint32_t sequence = 3;
    uint32_t time = 1001;
    for (int i = 0; i < cycles + vision; ++i) {
        if (i == lostAfter) {
            sequence += lost;
            parts.timeSync(kUpper + time, sequence);
        }
        parts.record(XDIAG_RECORD_MESSAGE, time++, 101, i < cycles ? 1 : 7, bytes_of("m"));
        ++sequence;
    }
    return trc1_file(joined(system_info_block(xdiag_test::sample_document(host)), parts.bytes()));
}

std::string analyticsDir()
{
    const char* set = std::getenv("XDIAG_ANALYTICS_DIR");
    return set != nullptr ? set : std::string(XDIAG_SOURCE_TREE) + "/build-analytics";
}

class FleetQueries : public xdiag_test::DumpRunner {};

TEST_F(FleetQueries, LoudestChannelsAndLostRangesPerHost)
{
    const std::string module = analyticsDir() + "/node_modules/@duckdb/node-api";
    if (!std::filesystem::exists(module) || std::system("node --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs node and @duckdb/node-api in " << analyticsDir() << " (scripts/setup --analytics)";
    }
    const std::string left = file("left.trc", hostLog("left", 5, 2, 4, 3));
    const std::string right = file("right.trc", hostLog("right", 1, 4, 100, 0));
    const std::string records = pathOf("records.ndjson");
    {
        ASSERT_EQ(run({"--json", left, right}), 0) << err_;
        std::ofstream(records) << out_;
    }
    const std::string results = pathOf("results.ndjson");
    const std::string command = "XDIAG_ANALYTICS_DIR='" + analyticsDir() + "' node '" +
                                std::string(XDIAG_SOURCE_TREE) + "/tools/analytics/fleet_queries.cjs' '" + records +
                                "' > '" + results + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(results);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"query":"loudest","host":"left","channel":"acq/cycle","records":5})",
                         R"({"query":"loudest","host":"left","channel":"vision/blob","records":2})",
                         R"({"query":"loudest","host":"right","channel":"vision/blob","records":4})",
                         R"({"query":"loudest","host":"right","channel":"acq/cycle","records":1})",
                         R"({"query":"lost","host":"left","firstLost":7,"lastLost":9,"lost":3,"after":0.004,"before":0.005})",
                     }));
}

} // namespace
