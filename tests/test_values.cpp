// Variable, allocation and network-data records: names and values with their caps, the allocation word order,
// and the network data's length word, data field and reversed pair.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using namespace xdiag_test;

using Call = std::function<void(const xdiag_trace_channel*)>;
// Checks what the variable, allocation and network-data calls put into a record. Groups of inputs
// go into tables of cases, which Values::expect_cases runs one by one on the fixture's channel,
// comparing the record with the expected one before the next call. A case's call takes only the
// channel, so its lambda fixes the other arguments. Separate tests look at total lengths with
// padding, at a refused value and at word order.
struct Case {
    const char* what;
    Call call;
    Expected expected;
};

class Values : public RecordCallTest {
protected:
    // Calls and checks alternate, so expect_only sees the record of one case at a time. The scoped
    // trace lasts for one pass of the loop and puts the case's name into any failure reported
    // inside expect_only.
    void expect_cases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            c.call(&channel);
            expect_only(c.expected);
        }
    }
};

TEST_F(Values, Variables)
{
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    const std::string name300(300, 'v');
    const std::string value(40000, 's');
    // The lambdas capture the buffers above by reference, so the table must run while those are in
    // scope. A null name gives an empty name, and a null text an empty field. Null data with
    // length 2 still gives a two-byte field, filled with zeros. Strings over a cap are cut: the
    // 300-character name to 255 characters, the 40000-character text to 32752. Their expected
    // bytes pass false to text_bytes, unlike those of whole strings.
    const std::vector<Case> cases = {
        {"null name", [&](auto c) { xdiag_traceVariable(c, nullptr, 0x0020, 6, six); },
         {XDIAG_RECORD_VARIABLE, {}, true, {{0x0020, {1, 2, 3, 4, 5, 6}}}}},
        {"6-byte value", [&](auto c) { xdiag_traceVariable(c, "gain", 0x0020, 6, six); },
         {XDIAG_RECORD_VARIABLE, text_bytes("gain"), true, {{0x0020, {1, 2, 3, 4, 5, 6}}}}},
        {"length 0", [&](auto c) { xdiag_traceVariable(c, "n", 0x0021, 0, nullptr); },
         {XDIAG_RECORD_VARIABLE, text_bytes("n"), true, {{0x0021, {}}}}},
        {"null data", [&](auto c) { xdiag_traceVariable(c, "n", 0x0021, 2, nullptr); },
         {XDIAG_RECORD_VARIABLE, text_bytes("n"), true, {{0x0021, {0, 0}}}}},
        {"300-character name", [&](auto c) { xdiag_traceVariable(c, name300.c_str(), 0x0022, 1, six); },
         {XDIAG_RECORD_VARIABLE, text_bytes(name300.substr(0, 255), false), true, {{0x0022, {1}}}}},
        {"text value", [&](auto c) { xdiag_traceVariableString8(c, "mode", "abc"); },
         {XDIAG_RECORD_VARIABLE, text_bytes("mode"), true, {{XDIAG_FIELD_TEXT, text_bytes("abc")}}}},
        {"null text value", [&](auto c) { xdiag_traceVariableString8(c, "mode", nullptr); },
         {XDIAG_RECORD_VARIABLE, text_bytes("mode"), true, {{XDIAG_FIELD_TEXT, {}}}}},
        {"text value cut", [&](auto c) { xdiag_traceVariableString8(c, nullptr, value.c_str()); },
         {XDIAG_RECORD_VARIABLE, {}, true, {{XDIAG_FIELD_TEXT, text_bytes(value.substr(0, 32752), false)}}}},
    };
    expect_cases(cases);
}

TEST_F(Values, SixByteValueTakesAListOfSixteen)
{
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    xdiag_traceVariable(&channel, nullptr, 0x0020, 6, six);
    // The list is a 4-byte field word, the 6 bytes padded to 8, and a 4-byte terminator: 16 bytes
    // after the 16-byte header.
    EXPECT_EQ(only_record().length, 16u + 16u); // the field word follows the header directly
}

TEST_F(Values, VariableTooLargeForTheFieldListIsRefused)
{
    static uint8_t large[65536];
    const uint32_t before = recordCount();
    // With 3 bytes of padding, 65525 takes 65528, and the field word and terminator bring the list
    // to 65536, more than 16 bits can hold. The last two lengths would wrap to 0 if rounded up to
    // a multiple of four in 32 bits. They also far exceed the array, so the refusal has to come
    // before any data is read.
    for (uint32_t length : {65525u, 65535u, 65536u, 0xfffffffdu, 0xffffffffu}) {
        SCOPED_TRACE(length);
        xdiag_traceVariable(&channel, "big", 0x0030, length, large);
        EXPECT_TRUE(records().empty());
        // A refused call must not use up a record number either, or readers would see a gap.
        EXPECT_EQ(recordCount(), before);
    }
    // The largest length accepted: 65524 needs no padding and makes a list of 65532 bytes.
    xdiag_traceVariable(&channel, "big", 0x0030, 65524, large);
    EXPECT_EQ(only_record().fields.at(0).length, 65524u);
}

TEST_F(Values, AllocationPutsAllLowerHalvesFirst)
{
    // Every 32-bit half has its own digit, so a swapped or misplaced word shows up. The 32-bit
    // argument comes first, then the three lower halves in argument order, then the three upper
    // halves.
    xdiag_traceAllocateFree(&channel, 0x00c1, 0x01020304u, 0x1111111122222222ull, 0x3333333344444444ull,
                            0x5555555566666666ull);
    expect_only({0x00c1,
                 word_bytes({0x01020304u, 0x22222222u, 0x44444444u, 0x66666666u, 0x11111111u, 0x33333333u,
                             0x55555555u}),
                 false,
                 {}});
}

TEST_F(Values, NetworkData)
{
    static uint8_t data[40000];
    for (size_t i = 0; i < sizeof data; ++i) {
        // Repeating letters make a wrong offset visible and contain no zero byte that could pass
        // for the terminator.
        data[i] = uint8_t('A' + i % 26);
    }
    const auto prefix = [](size_t n) { return std::vector<uint8_t>(data, data + n); };
    // The calls pass 0x1111 before 0x2222; the record holds them the other way round.
    const auto pair = word_bytes({0x2222u, 0x1111u});
    // The length word carries the total and saturates: 0x100000002 becomes 0xffffffff, not 2,
    // while 0xfffffffe stays as it is. The data field holds the captured count, limited by the
    // total (100 of 3 gives 3) and by 32752. The text form adds a zero byte even when nothing was
    // captured; the raw form adds none. Flags 1 and 7 both select the flagged record type.
    const std::vector<Case> cases = {
        {"raw, flag set", [&](auto c) { xdiag_traceIpData(c, 0x1111u, 0x2222u, 1, 0x0050, 5, 5, data); },
         {XDIAG_RECORD_IPDATA_FLAGGED, word_bytes({5}), true, {{0x0050, prefix(5)}, {XDIAG_FIELD_PAIR, pair}}}},
        {"total above 32 bits", [&](auto c) { xdiag_traceIpData(c, 0x1111u, 0x2222u, 0, 0x0050, 0x100000002ull, 2, data); },
         {XDIAG_RECORD_IPDATA, word_bytes({0xffffffffu}), true, {{0x0050, prefix(2)}, {XDIAG_FIELD_PAIR, pair}}}},
        {"total just below 0xffffffff", [&](auto c) { xdiag_traceIpData(c, 0x1111u, 0x2222u, 0, 0x0050, 0xfffffffeull, 0, data); },
         {XDIAG_RECORD_IPDATA, word_bytes({0xfffffffeu}), true, {{0x0050, {}}, {XDIAG_FIELD_PAIR, pair}}}},
        {"captured larger than total", [&](auto c) { xdiag_traceIpData(c, 0x1111u, 0x2222u, 0, 0x0050, 3, 100, data); },
         {XDIAG_RECORD_IPDATA, word_bytes({3}), true, {{0x0050, prefix(3)}, {XDIAG_FIELD_PAIR, pair}}}},
        {"text form at the cap", [&](auto c) { xdiag_traceIpData(c, 0x1111u, 0x2222u, 0, XDIAG_FIELD_TEXT, 40000, 32752, data); },
         {XDIAG_RECORD_IPDATA, word_bytes({40000}), true,
          {{XDIAG_FIELD_TEXT, concat(prefix(32752), {0})}, {XDIAG_FIELD_PAIR, pair}}}},
        {"text form, nothing captured", [&](auto c) { xdiag_traceIpData(c, 0x1111u, 0x2222u, 7, XDIAG_FIELD_TEXT, 9, 0, data); },
         {XDIAG_RECORD_IPDATA_FLAGGED, word_bytes({9}), true, {{XDIAG_FIELD_TEXT, {0}}, {XDIAG_FIELD_PAIR, pair}}}},
        {"raw form, nothing captured", [&](auto c) { xdiag_traceIpData(c, 0x1111u, 0x2222u, 0, 0x0050, 9, 0, nullptr); },
         {XDIAG_RECORD_IPDATA, word_bytes({9}), true, {{0x0050, {}}, {XDIAG_FIELD_PAIR, pair}}}},
        {"raw form at the cap", [&](auto c) { xdiag_traceIpData(c, 0x1111u, 0x2222u, 0, 0x0050, 40000, 40000, data); },
         {XDIAG_RECORD_IPDATA, word_bytes({40000}), true, {{0x0050, prefix(32752)}, {XDIAG_FIELD_PAIR, pair}}}},
    };
    expect_cases(cases);
}

TEST_F(Values, NetworkTextAtTheCapIsFollowedByThreeZeroBytes)
{
    static uint8_t data[32752];
    // The captured count of 50000 exceeds the array, but the total of 32752 limits what may be
    // read to exactly its size.
    xdiag_traceIpData(&channel, 1, 2, 0, XDIAG_FIELD_TEXT, 32752, 50000, data);
    const Record record = only_record();
    ASSERT_EQ(record.fields.size(), 2u);
    // The field's length counts the terminating zero but not the padding, which rounds the space
    // taken up to 32756.
    EXPECT_EQ(record.fields[0].length, 32753u);
    // Fixed part 4, data field 4 + 32756, pair 12, terminator 4; the walker checked the three zero bytes.
    EXPECT_EQ(record.length, 16u + 4u + 32760u + 12u + 4u);
}

} // namespace
