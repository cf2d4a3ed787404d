// Test helper: walks the records of a drained part and checks their framing (size word, zero fill, field list,
// terminator), so tests read as record layouts instead of byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xdiag_test {

struct Field {
    uint16_t type = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

struct Record {
    size_t offset = 0;      // of the header word within the part
    uint16_t type = 0;
    bool flagged = false;   // field flag
    uint16_t size = 0;      // size word: fixed length + 12
    uint32_t time = 0;      // lower counter half
    uint32_t thread = 0;    // time-sync records: upper counter half
    uint32_t channel = 0;   // time-sync records: sequence number
    std::vector<uint8_t> fixed;
    std::vector<Field> fields;
    size_t length = 0;      // bytes the record takes in the part, zero fill and field list included

    uint32_t word(size_t index) const; // a 32-bit word of the fixed part
    std::string text() const;          // the fixed part up to its first NUL
};

// Every record of the part in order. Adds a gtest failure (and stops) at the first framing fault.
std::vector<Record> walk_part(const uint8_t* data, size_t size);

// The records of a part without the library's time-sync records and the time-of-day anchors behind them, each
// anchor checked against the time-sync record it must follow.
std::vector<Record> without_library_records(const std::vector<Record>& records);
// Checks that `anchor` is a well-formed time-of-day anchor right behind `timeSync`, pairing its counter reading.
void expect_anchor_behind(const Record& anchor, const Record& timeSync);

// Copies of every part the drain hands out until it comes back empty.
std::vector<std::vector<uint8_t>> drain_all();

uint32_t read32(const uint8_t* at);

} // namespace xdiag_test
