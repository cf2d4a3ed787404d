// Test helper: record walker and drain loop shared by the module tests.
#include "record_walker.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "xdiag.h"
#include "xsys.h"

namespace xdiag_test {

// Turns the raw bytes of a trace part into Record values for the tests to compare. drain_all
// copies parts out of the library, walk_part splits one into records and checks its framing, and
// without_library_records drops the library's own records after passing each anchor to
// expect_anchor_behind. Faults are reported as gtest failures rather than thrown, so a caller
// still gets the records read before the fault.
uint32_t read32(const uint8_t* at)
{
    uint32_t value;
    // Copying the bytes lets `at` have any alignment; the value comes out in the host's byte
    // order.
    std::memcpy(&value, at, sizeof value);
    return value;
}

uint32_t Record::word(size_t index) const
{
    // With a 20-byte fixed part, index 4 needs bytes 16 to 19 and passes, while index 5 needs 24
    // bytes and fails.
    if ((index + 1) * 4 > fixed.size()) {
        ADD_FAILURE() << "word " << index << " beyond fixed part of " << fixed.size() << " bytes";
        return 0;
    }
    return read32(fixed.data() + index * 4);
}

std::string Record::text() const
{
    // Without a NUL, find gives the end and the whole fixed part is the text.
    const auto nul = std::find(fixed.begin(), fixed.end(), uint8_t(0));
    return std::string(fixed.begin(), nul);
}

std::vector<Record> walk_part(const uint8_t* data, size_t size)
{
    std::vector<Record> records;
    size_t at = 0;
    while (at < size) {
        if (size - at < 16) {
            ADD_FAILURE() << "record header at " << at << " runs past the part (" << size << " bytes)";
            return records;
        }
        Record record;
        record.offset = at;
        const uint32_t header = read32(data + at);
        record.type = uint16_t(header >> 16);
        record.flagged = (header & XDIAG_FIELD_FLAG) != 0;
        record.size = uint16_t(header & XDIAG_RECORD_SIZE_MASK);
        record.time = read32(data + at + 4);
        record.thread = read32(data + at + 8);
        record.channel = read32(data + at + 12);
        if (record.size < 12) {
            ADD_FAILURE() << "size word " << record.size << " below 12 at " << at;
            return records;
        }
        // The size word counts 12 header bytes plus the fixed part. A size of 18 at offset 0 gives
        // 6 fixed bytes ending at 22, rounded up to 24, so bytes 22 and 23 must be zero. Every
        // record ends on a multiple of 4, so rounding the offset also rounds the length.
        const size_t fixedLength = record.size - 12u;
        const size_t fixedEnd = at + 16 + fixedLength;
        const size_t aligned = (fixedEnd + 3) & ~size_t(3);
        // Must come before the copy and the fill check, which read up to `aligned`; it also keeps
        // `size - cursor` below from wrapping.
        if (aligned > size) {
            ADD_FAILURE() << "fixed part at " << at << " runs past the part";
            return records;
        }
        record.fixed.assign(data + at + 16, data + fixedEnd);
        for (size_t i = fixedEnd; i < aligned; ++i) {
            if (data[i] != 0) {
                ADD_FAILURE() << "zero fill byte " << i << " is " << int(data[i]);
                return records;
            }
        }
        size_t cursor = aligned;
        if (record.flagged) {
            // Only the terminator ends the list normally. Each pass consumes at least the 4-byte
            // field word, so a missing terminator ends at the bounds check.
            for (;;) {
                if (size - cursor < 4) {
                    ADD_FAILURE() << "field list of record at " << at << " runs past the part";
                    return records;
                }
                const uint32_t word = read32(data + cursor);
                cursor += 4;
                if (word == XDIAG_FIELD_TERMINATOR) {
                    break;
                }
                Field field;
                field.type = uint16_t(word >> 16);
                field.length = uint16_t(word);
                const size_t padded = (size_t(field.length) + 3) & ~size_t(3);
                if (padded > size - cursor) {
                    ADD_FAILURE() << "field at " << cursor - 4 << " runs past the part";
                    return records;
                }
                field.data.assign(data + cursor, data + cursor + field.length);
                for (size_t i = cursor + field.length; i < cursor + padded; ++i) {
                    if (data[i] != 0) {
                        ADD_FAILURE() << "field zero fill byte " << i << " is " << int(data[i]);
                        return records;
                    }
                }
                cursor += padded;
                record.fields.push_back(std::move(field));
            }
        }
        record.length = cursor - at;
        at = cursor;
        records.push_back(std::move(record));
    }
    return records;
}

void expect_anchor_behind(const Record& anchor, const Record& timeSync)
{
    ASSERT_EQ(anchor.offset, timeSync.offset + 16) << "an anchor stands right behind a time-sync record";
    EXPECT_EQ(anchor.size, 32u);
    EXPECT_FALSE(anchor.flagged);
    EXPECT_EQ(anchor.channel, 0u);
    // Stops here on a wrong length, because the copies below read bytes 0 to 7 and 16 to 19.
    ASSERT_EQ(anchor.fixed.size(), 20u);
    uint64_t counter = 0;
    std::memcpy(&counter, anchor.fixed.data(), sizeof counter);
    // The time-sync record's thread word is the upper half: thread 1 and time 2 give 0x100000002.
    EXPECT_EQ(counter, uint64_t(timeSync.thread) << 32 | timeSync.time) << "the anchor pairs the time-sync reading";
    EXPECT_EQ(anchor.time, timeSync.time);
    uint32_t process = 0;
    std::memcpy(&process, anchor.fixed.data() + 16, sizeof process);
    EXPECT_EQ(process, xsys_process_currentId()) << "the anchor names the process that wrote it";
}

std::vector<Record> without_library_records(const std::vector<Record>& records)
{
    std::vector<Record> result;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        // The library's anchors stand right behind a time-sync record; a record of the type elsewhere is a
        // caller's, whose types these are too.
        if (record.type == XDIAG_RECORD_TIME_ANCHOR && i != 0 && records[i - 1].type == XDIAG_RECORD_TIMESYNC) {
            // The anchor is left out of the result even when its check fails. The look back uses
            // the input list, where the time-sync record is still present; an anchor in first
            // place counts as a caller's.
            expect_anchor_behind(record, records[i - 1]);
        } else if (record.type != XDIAG_RECORD_TIMESYNC) {
            result.push_back(record);
        }
    }
    return result;
}

std::vector<std::vector<uint8_t>> drain_all()
{
    std::vector<std::vector<uint8_t>> parts;
    // Bounds the loop at 16 calls should the drain never come back empty.
    for (int guard = 0; guard < 16; ++guard) {
        uint32_t size = 0;
        uint8_t* data = nullptr;
        EXPECT_GE(xdiag_trace_getBuffer(&size, &data), 0);
        if (size == 0) {
            break;
        }
        parts.emplace_back(data, data + size);
    }
    return parts;
}

} // namespace xdiag_test
