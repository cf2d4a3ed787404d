// Test helper: a library with a large buffer and a test channel, and the records written since the last look,
// for the tests of the record calls. No xdiag_trace_ready, so no clock calibration; single-threaded record calls
// need no buffer lock.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "record_walker.h"
#include "xdiag.h"

namespace xdiag_test {

inline std::vector<uint8_t> text_bytes(const std::string& text, bool withNul = true)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (withNul) {
        bytes.push_back(0);
    }
    return bytes;
}

inline std::vector<uint8_t> word_bytes(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    size_t at = 0;
    for (uint32_t word : words) {
        std::memcpy(bytes.data() + at, &word, 4);
        at += 4;
    }
    return bytes;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

struct ExpectedField {
    uint16_t type;
    std::vector<uint8_t> data;
};

// What a record should hold; the walker has already checked its zero fill and terminator.
struct Expected {
    uint16_t type;
    std::vector<uint8_t> fixed;
    bool flagged;
    std::vector<ExpectedField> fields;
};

inline void expect_layout(const Record& record, const Expected& expected, uint32_t channelId)
{
    EXPECT_EQ(record.type, expected.type);
    EXPECT_EQ(record.size, expected.fixed.size() + 12);
    EXPECT_EQ(record.fixed, expected.fixed);
    EXPECT_EQ(record.flagged, expected.flagged);
    EXPECT_EQ(record.channel, channelId);
    EXPECT_EQ(record.thread, xdiag_trace_getCurrentThreadId());
    ASSERT_EQ(record.fields.size(), expected.fields.size());
    for (size_t i = 0; i < expected.fields.size(); ++i) {
        EXPECT_EQ(record.fields[i].type, expected.fields[i].type) << "field " << i;
        EXPECT_EQ(record.fields[i].data, expected.fields[i].data) << "field " << i;
    }
    // Header, fixed part with its fill, and for a flagged record every field with its fill and the terminator.
    size_t length = 16 + ((expected.fixed.size() + 3) & ~size_t(3));
    if (expected.flagged) {
        for (const ExpectedField& field : expected.fields) {
            length += 4 + ((field.data.size() + 3) & ~size_t(3));
        }
        length += 4;
    }
    EXPECT_EQ(record.length, length);
}

class RecordCallTest : public ::testing::Test {
protected:
    static constexpr uint64_t kBufferSize = 1u << 20; // parts of 256 KiB: every record the calls can make fits

    void SetUp() override
    {
        ASSERT_GE(xdiag_trace_init(kBufferSize, nullptr), 0);
        drain_all();
    }

    // Every record written since the last call, the library's time-sync records and anchors left out.
    std::vector<Record> records()
    {
        std::vector<Record> result;
        for (const std::vector<uint8_t>& part : drain_all()) {
            for (Record& record : without_library_records(walk_part(part.data(), part.size()))) {
                result.push_back(std::move(record));
            }
        }
        return result;
    }

    // The one record written since the last call; a test failure when there is not exactly one.
    Record only_record()
    {
        std::vector<Record> all = records();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Record{} : all.front();
    }

    void expect_only(const Expected& expected)
    {
        const std::vector<Record> all = records();
        ASSERT_EQ(all.size(), 1u);
        expect_layout(all.front(), expected, uint32_t(channel.id));
    }

    static uint32_t recordCount() { return __xdiag_trace_system.recordCount; }

    xdiag_trace_channel channel{1, 42, 0, 0, 0, "test/records", "records under test"};
};

} // namespace xdiag_test
