// The protocol-buffers encoder: exact bytes of each wire type, and nested messages whose lengths cross the
// widths of their varints, read back by the test-side reader.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto_reader.h"
#include "proto_writer.h"

namespace {

using xdiag_dump::ProtoWriter;
using xdiag_test::ProtoMessage;

// Checks the encoder from both sides: small messages against exact bytes, larger ones by their
// computed size and by parsing them back. Nested messages are opened and ended in pairs, and the
// writer counts as closed once none is open. This helper copies the encoded data so that it
// compares and prints as a plain vector.
std::vector<uint8_t> bytesOf(const ProtoWriter& writer)
{
    return {writer.data().begin(), writer.data().end()};
}

TEST(ProtoWriter, EncodesEachWireType)
{
    struct Case {
        const char* what;
        void (*write)(ProtoWriter&);
        std::vector<uint8_t> expected;
    };
    // A tag is the field number times 8 plus the wire type, so field 16 gives 128 and needs two
    // bytes. Varints hold 7 bits a byte, lowest first: 300 is 2 * 128 + 44, written as 0xac (44
    // with the continuation bit) and 0x02. In the nested case the outer length 7 is 2 bytes for
    // the number and 5 for the inner message.
    const Case cases[] = {
        {"zero", [](ProtoWriter& w) { w.varint(1, 0); }, {0x08, 0x00}},
        {"one byte", [](ProtoWriter& w) { w.varint(1, 127); }, {0x08, 0x7f}},
        {"two bytes", [](ProtoWriter& w) { w.varint(1, 128); }, {0x08, 0x80, 0x01}},
        {"300", [](ProtoWriter& w) { w.varint(2, 300); }, {0x10, 0xac, 0x02}},
        {"largest", [](ProtoWriter& w) { w.varint(1, ~0ull); },
         {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"negative int64 takes ten bytes", [](ProtoWriter& w) { w.int64(1, -1); },
         {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"field 16 needs a two-byte tag", [](ProtoWriter& w) { w.varint(16, 1); }, {0x80, 0x01, 0x01}},
        {"field 58", [](ProtoWriter& w) { w.varint(58, 6); }, {0xd0, 0x03, 0x06}},
        {"bool", [](ProtoWriter& w) { w.boolean(3, true); }, {0x18, 0x01}},
        {"double", [](ProtoWriter& w) { w.float64(5, 1.0); }, {0x29, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"string", [](ProtoWriter& w) { w.bytes(2, "ab"); }, {0x12, 0x02, 'a', 'b'}},
        {"empty string", [](ProtoWriter& w) { w.bytes(2, ""); }, {0x12, 0x00}},
        {"empty message", [](ProtoWriter& w) { w.begin(8); w.end(); }, {0x42, 0x00}},
        {"nested", [](ProtoWriter& w) { w.begin(1); w.varint(2, 5); w.begin(3); w.bytes(1, "x"); w.end(); w.end(); },
         {0x0a, 0x07, 0x10, 0x05, 0x1a, 0x03, 0x0a, 0x01, 'x'}},
    };
    for (const Case& c : cases) {
        ProtoWriter writer;
        c.write(writer);
        EXPECT_EQ(bytesOf(writer), c.expected) << c.what;
        EXPECT_TRUE(writer.closed()) << c.what;
    }
}

// The length of a message is written in as many bytes as it needs, however deep the message sits.
TEST(ProtoWriter, NestedLengthsTakeTheirMinimalWidth)
{
    // The sizes lie around the points where a length grows by a byte, at different depths. A body
    // of 126 has a one-byte length, but its field is 1 + 1 + 126 = 128 bytes, so the message
    // around it needs two.
    for (const size_t body : {0u, 125u, 126u, 127u, 128u, 16381u, 16383u, 16384u, 70000u}) {
        ProtoWriter writer;
        writer.varint(1, 9);
        writer.begin(2);
        writer.begin(3);
        writer.bytes(4, std::string(body, 'z'));
        writer.end();
        writer.end();
        // Follows the closed messages, so reading it back shows that writing their lengths left
        // the position after them right.
        writer.varint(5, 7);

        const size_t text = 1 + ProtoWriter::varintSize(body) + body;
        const size_t inner = 1 + ProtoWriter::varintSize(text) + text;
        const size_t outer = 1 + ProtoWriter::varintSize(inner) + inner;
        // The 2 on each side are the small number fields before and after, a tag and a value byte
        // each.
        EXPECT_EQ(writer.size(), 2 + outer + 2) << body;

        const auto top = ProtoMessage::parse(writer.data());
        ASSERT_TRUE(top) << body;
        ASSERT_EQ(top->fields().size(), 3u) << body;
        EXPECT_EQ(top->number(1), 9u);
        EXPECT_EQ(top->number(5), 7u) << body;
        EXPECT_EQ(top->message(2).message(3).text(4), std::string(body, 'z')) << body;
    }
}

TEST(ProtoWriter, ClearDropsOpenMessages)
{
    ProtoWriter writer;
    // Left open on purpose: clear() must forget the message as well as the bytes, or the next
    // field would still count as nested in it.
    writer.begin(1);
    EXPECT_FALSE(writer.closed());
    writer.clear();
    EXPECT_TRUE(writer.closed());
    EXPECT_EQ(writer.size(), 0u);
    writer.varint(1, 1);
    EXPECT_EQ(bytesOf(writer), (std::vector<uint8_t>{0x08, 0x01}));
}

} // namespace
