// The field-list size and writer every field-carrying record uses: sizes as written, saturation above the 16-bit
// limit, zero fill over whatever the buffer held, null data.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"
#include "records/field_list.h"

namespace {

using xdiag::FieldListSize;
using xdiag::FieldWriter;
using xdiag_test::word_bytes;

TEST(FieldListSize, CountsWordDataFillAndTerminator)
{
    struct Case {
        std::vector<uint32_t> lengths;
        uint32_t bytes;
    } cases[] = {
        {{}, 4},
        {{0}, 8},
        {{1}, 12},
        {{4}, 12},
        {{5}, 16},
        {{0, 5, 8}, 4 + 4 + 12 + 12},
        {{65524}, 65532},
    };
    for (const Case& c : cases) {
        FieldListSize size;
        for (uint32_t length : c.lengths) {
            size.add(length);
        }
        EXPECT_EQ(size.bytes(), c.bytes) << "first length " << (c.lengths.empty() ? 0 : c.lengths[0]);
        EXPECT_FALSE(size.oversize());
    }
}

TEST(FieldListSize, StaysOversizeOnceOverTheLimit)
{
    FieldListSize single;
    single.add(65525); // 4 + 65528 + 4 = 65536
    EXPECT_TRUE(single.oversize());

    FieldListSize huge;
    huge.add(0xffffffffu); // would wrap to a small size if rounded up in 32 bits
    EXPECT_TRUE(huge.oversize());

    // Many fields must not wrap the 32-bit sum back below the limit.
    FieldListSize many;
    for (int i = 0; i < 200000; ++i) {
        many.add(65535);
    }
    EXPECT_TRUE(many.oversize());
    EXPECT_GT(many.bytes(), 0xffffu);
}

TEST(FieldWriter, WritesWordsDataZeroFillAndTerminator)
{
    std::vector<uint8_t> area(64, 0xcc); // stale bytes the writer must overwrite
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    const uint8_t four[4] = {9, 8, 7, 6};
    FieldWriter writer(area.data());
    writer.add(xdiag_trace_field{5, 0x1234, five});
    writer.add(0x22, 0, five);
    writer.add(0x33, 4, four);
    writer.add(0x44, 3, nullptr); // null data: three zero bytes
    writer.add(0x61, 6, "ab", 2); // two bytes copied, four zero
    writer.end();

    std::vector<uint8_t> expected;
    for (const auto& part : {word_bytes({0x12340005u}), std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0},
                             word_bytes({0x00220000u, 0x00330004u}), std::vector<uint8_t>{9, 8, 7, 6},
                             word_bytes({0x00440003u, 0}), word_bytes({0x00610006u}),
                             std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0, 0, 0}, word_bytes({0x00f00000u})}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    ASSERT_LE(expected.size(), area.size());
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + long(expected.size())), expected);
    EXPECT_EQ(area[expected.size()], 0xcc) << "the writer went past the list";
}

} // namespace
