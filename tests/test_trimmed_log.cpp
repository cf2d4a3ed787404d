// --write: the trimmed log reads back as the query that made it, keeps the source's losses and only those, and
// is a TRC1 log like any other, part by part.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dump_runner.h"
#include "log_builder.h"
#include "log_reader.h"
#include "xdiag.h"

namespace {

using namespace xdiag_test;

using namespace xdiag_test::sample_times;

// Two threads on two channels, a thread named late, a clock step, four records lost, and an upper counter half
// that moves.
std::vector<uint8_t> sourceLog()
{
    PartBuilder parts;
    parts.timeSync(kUpper + 1000, 1);
    parts.anchor(kUpper + 1000, kStart);
    parts.record(XDIAG_RECORD_MESSAGE, 1000, 101, 1, bytes_of("a main"));
    parts.record(XDIAG_RECORD_MESSAGE, 1100, 202, 7, bytes_of("a unnamed"));
    parts.name(1150, XDIAG_NAME_TASK_SET, 202, "worker");
    parts.name(1150, XDIAG_NAME_CHANNEL, 7, "vision/blob");
    parts.record(XDIAG_RECORD_OPERATION, 1200, 202, 7, words_of({0x101}), true, {{XDIAG_FIELD_ID, words_of({9})}});
    parts.record(XDIAG_RECORD_MESSAGE, 1300, 101, 1, bytes_of("b main"));
    parts.timeSync(kUpper + 2000, 12);
    parts.anchor(kUpper + 2000, kStart + 3601 * kSecond);
    parts.record(XDIAG_RECORD_MESSAGE, 2000, 202, 7, bytes_of("b worker"));
    parts.record(XDIAG_RECORD_VARIABLE, 2100, 101, 1, bytes_of("exposure"), true, {{XDIAG_FIELD_ID, words_of({5})}});
    parts.timeSync(2 * kUpper + 5, 15);
    parts.record(XDIAG_RECORD_MESSAGE, 5, 202, 1, bytes_of("c worker"));
    parts.record(XDIAG_RECORD_MESSAGE, 6, 101, 7, bytes_of("c main"));
    return trc1_file(joined(system_info_block(sample_document("cell")), parts.bytes()));
}

class TrimmedLog : public xdiag_test::DumpRunner {
protected:
    // The records of a --json run that a query picks, without what depends on their place in the file or on
    // the library's own records around them.
    std::vector<nlohmann::json> picked(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "--json");
        std::vector<nlohmann::json> records;
        std::istringstream lines(output(arguments));
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json record = nlohmann::json::parse(line);
            const std::string kind = record["kind"];
            if (kind != "time-sync" && kind != "anchor" && kind != "name") {
                record.erase("offset");
                records.push_back(std::move(record));
            }
        }
        return records;
    }

    nlohmann::json stats(const std::string& log) { return nlohmann::json::parse(output({"--stats", "--json", log})); }
};

TEST_F(TrimmedLog, ReadsBackAsTheQueryThatMadeIt)
{
    const std::string source = file("source.trc", sourceLog());
    const std::vector<std::vector<std::string>> queries = {
        {},
        {"--channel", "vision/*"},
        {"--thread", "worker"},
        {"--kind", "message"},
        {"--grep", "main"},
        {"--since", "0.25"},
        {"--utc", "--until", "2026-12-26T15:03:21.05Z"},
        {"--thread", "101", "--kind", "variable"},
    };
    for (const std::vector<std::string>& query : queries) {
        const std::string shown = query.empty() ? "all" : query.front() + " " + query.back();
        const std::string trimmed = pathOf("trimmed.trc");
        std::vector<std::string> write = {"--write", trimmed};
        write.insert(write.end(), query.begin(), query.end());
        write.push_back(source);
        EXPECT_EQ(output(write), "") << shown;
        std::vector<std::string> asked = query;
        asked.push_back(source);
        const std::vector<nlohmann::json> expected = picked(asked);
        EXPECT_FALSE(expected.empty()) << shown;
        EXPECT_EQ(picked({trimmed}), expected) << shown;
        // The library's scrambler and framing: the collecting reader finds nothing wrong.
        const std::vector<uint8_t> bytes = contents(trimmed);
        const xdiag_reader::Log log = xdiag_reader::readLogFile(bytes.data(), bytes.size());
        EXPECT_TRUE(log.clean()) << shown;
        EXPECT_EQ(log.info.hostName, "cell") << shown;
    }
}

TEST_F(TrimmedLog, KeepsTheSourcesLossesAndClaimsNoneOfItsOwn)
{
    const std::string source = file("source.trc", sourceLog());
    ASSERT_EQ(stats(source)["lost"]["records"], 4);
    struct Case {
        std::vector<std::string> query;
        int lost;
    };
    // The loss lies between "b main" and "b worker": a selection with records on both sides keeps it.
    const std::vector<Case> cases = {
        {{}, 4}, {{"--channel", "vision/*"}, 4}, {{"--thread", "main"}, 4}, {{"--until", "0.5"}, 0}};
    for (const Case& c : cases) {
        const std::string trimmed = pathOf("trimmed.trc");
        std::vector<std::string> write = {"--write", trimmed};
        write.insert(write.end(), c.query.begin(), c.query.end());
        write.push_back(source);
        output(write);
        const nlohmann::json counted = stats(trimmed);
        EXPECT_EQ(counted["lost"]["records"], c.lost) << (c.query.empty() ? "all" : c.query.back());
        const std::string text = output({trimmed});
        EXPECT_NE(text.find("records:      "), std::string::npos);
        EXPECT_EQ(text.find("not in this log"), std::string::npos) << "numbered from 1";
    }
}

TEST_F(TrimmedLog, ALongSelectionIsWrittenInPartsThatEachOpenWithTheirClock)
{
    PartBuilder parts;
    parts.timeSync(kUpper, 1);
    parts.anchor(kUpper, kStart);
    const std::string text(100, 'x');
    for (uint32_t i = 0; i < 3000; ++i) {
        parts.record(XDIAG_RECORD_MESSAGE, i, 101, 1, bytes_of(text));
    }
    const std::string source = file("long.trc", trc1_file(joined(system_info_block(sample_document("cell")), parts.bytes())));
    const std::string trimmed = pathOf("trimmed.trc");
    output({"--write", trimmed, "--kind", "message", source});
    const std::vector<uint8_t> bytes = contents(trimmed);
    const xdiag_reader::Log log = xdiag_reader::readLogFile(bytes.data(), bytes.size());
    ASSERT_TRUE(log.clean());
    EXPECT_EQ(log.lost, 0u);
    // 3000 records of 116 bytes: six parts of at most 64 KiB, each a time-sync record and an anchor first.
    std::vector<size_t> opens;
    for (size_t i = 0; i < log.records.size(); ++i) {
        if (log.records[i].type == XDIAG_RECORD_TIMESYNC) {
            opens.push_back(i);
            ASSERT_LT(i + 1, log.records.size());
            EXPECT_EQ(log.records[i + 1].type, 0xa1) << i;
        }
    }
    EXPECT_EQ(opens.size(), 6u);
    EXPECT_EQ(log.recordCount, 3000u + opens.size());
    EXPECT_LE(bytes.size(), contents(source).size() + opens.size() * 44);
}

} // namespace
