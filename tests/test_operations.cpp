// Operation records: fixed part with and without object identity, the descriptor fields, the id field and the
// name fields with their 255-byte cap.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using namespace xdiag_test;

// Runs the three operation calls through one table and compares each record with its expected
// fixed part, flag and fields. The fixed part is the operation code, followed by the two object
// words when an object is given. The flag is expected exactly when the record has fields. A second
// test covers field lists too long for one record, which must leave no trace in the record count.
class Operations : public RecordCallTest {};

TEST_F(Operations, LayoutsByCall)
{
    const uint32_t object[2] = {0x11112222u, 0x33334444u};
    const uint8_t three[3] = {'a', 'b', 'c'};
    const xdiag_trace_field first{3, 0x0101, three};
    // The size leaves out the literal's NUL, so the expected bytes have none either; the name
    // calls, by contrast, store the NUL when it fits.
    const xdiag_trace_field second{6, 0x0102, "second"};
    const xdiag_trace_field empty{0, 0x0103, nullptr};
    // 254 characters and the NUL make 255 bytes, the longest name stored whole. Of the 300
    // characters the first 255 are kept, which leaves no room for a NUL.
    const std::string name254(254, 'n');
    const std::string name300(300, 'p');
    // Without an object the fixed part is 4 bytes; with one it is 12, the code first and then the
    // object words in their array order.
    const auto op = word_bytes({0xabcd0001u});
    const auto opObject = word_bytes({0xabcd0001u, 0x11112222u, 0x33334444u});
    using Call = std::function<void(const xdiag_trace_channel*)>;
    // The call is a stored function, so calls with different parameters share one table. Note how
    // nulls differ: a null first name still gives an empty text field, while a null second name
    // gives no field.
    struct Case {
        const char* what;
        Call call;
        Expected expected;
    } cases[] = {
        {"no object, no fields", [&](auto c) { xdiag_traceOperation(c, 0xabcd0001u, nullptr, nullptr, nullptr); },
         {XDIAG_RECORD_OPERATION, op, false, {}}},
        {"object, no fields", [&](auto c) { xdiag_traceOperation(c, 0xabcd0001u, object, nullptr, nullptr); },
         {XDIAG_RECORD_OPERATION, opObject, false, {}}},
        {"first field only", [&](auto c) { xdiag_traceOperation(c, 0xabcd0001u, nullptr, &first, nullptr); },
         {XDIAG_RECORD_OPERATION, op, true, {{0x0101, {'a', 'b', 'c'}}}}},
        {"second field only", [&](auto c) { xdiag_traceOperation(c, 0xabcd0001u, nullptr, nullptr, &second); },
         {XDIAG_RECORD_OPERATION, op, true, {{0x0102, text_bytes("second", false)}}}},
        {"both fields, object", [&](auto c) { xdiag_traceOperation(c, 0xabcd0001u, object, &first, &second); },
         {XDIAG_RECORD_OPERATION, opObject, true, {{0x0101, {'a', 'b', 'c'}}, {0x0102, text_bytes("second", false)}}}},
        {"zero-length field", [&](auto c) { xdiag_traceOperation(c, 0xabcd0001u, nullptr, &empty, nullptr); },
         {XDIAG_RECORD_OPERATION, op, true, {{0x0103, {}}}}},
        {"id with object", [&](auto c) { xdiag_traceOperationID(c, 0xabcd0001u, object, 0xfeedu); },
         {XDIAG_RECORD_OPERATION, opObject, true, {{XDIAG_FIELD_ID, word_bytes({0xfeedu})}}}},
        {"id without object", [&](auto c) { xdiag_traceOperationID(c, 0xabcd0001u, nullptr, 9); },
         {XDIAG_RECORD_OPERATION, op, true, {{XDIAG_FIELD_ID, word_bytes({9})}}}},
        {"both names null", [&](auto c) { xdiag_traceOperationName(c, 0xabcd0001u, nullptr, nullptr, nullptr); },
         {XDIAG_RECORD_OPERATION, op, true, {{XDIAG_FIELD_TEXT, {}}}}},
        {"null name, one-character second", [&](auto c) { xdiag_traceOperationName(c, 0xabcd0001u, nullptr, nullptr, "x"); },
         {XDIAG_RECORD_OPERATION, op, true, {{XDIAG_FIELD_TEXT, {}}, {XDIAG_FIELD_TEXT, text_bytes("x")}}}},
        {"two names, object", [&](auto c) { xdiag_traceOperationName(c, 0xabcd0001u, object, "open", "file.txt"); },
         {XDIAG_RECORD_OPERATION, opObject, true, {{XDIAG_FIELD_TEXT, text_bytes("open")}, {XDIAG_FIELD_TEXT, text_bytes("file.txt")}}}},
        {"254-character name", [&](auto c) { xdiag_traceOperationName(c, 0xabcd0001u, nullptr, name254.c_str(), nullptr); },
         {XDIAG_RECORD_OPERATION, op, true, {{XDIAG_FIELD_TEXT, text_bytes(name254)}}}},
        {"300-character name", [&](auto c) { xdiag_traceOperationName(c, 0xabcd0001u, nullptr, name300.c_str(), nullptr); },
         {XDIAG_RECORD_OPERATION, op, true, {{XDIAG_FIELD_TEXT, text_bytes(name300.substr(0, 255), false)}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = recordCount();
        c.call(&channel);
        expect_only(c.expected);
        EXPECT_EQ(recordCount(), before + 2) << "the record and the anchor of the part it opens";
    }
}

TEST_F(Operations, OversizeFieldsRefuseTheRecord)
{
    static uint8_t large[65535];
    // One such field takes 4 + 32764 = 32768 bytes, so a list with one is 32772 and fits, while
    // two exceed the 65535-byte limit.
    const xdiag_trace_field half{32764, 0x0104, large}; // two of them and the terminator: 65540 bytes
    const uint32_t before = recordCount();
    xdiag_traceOperation(&channel, 1, nullptr, &half, &half);
    EXPECT_TRUE(records().empty());
    // The count must not move at all: a refused record may not leave the anchor of a new part
    // behind.
    EXPECT_EQ(recordCount(), before);

    // The same descriptor alone is accepted, so the refusal came from the sum of both fields and
    // did not stop later records.
    xdiag_traceOperation(&channel, 1, nullptr, &half, nullptr);
    EXPECT_EQ(only_record().fields.size(), 1u);
}

} // namespace
