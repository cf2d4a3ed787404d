// Wire types: 0 varint, 1 fixed 64-bit, 2 length-delimited.
#include "proto_writer.h"

#include <cstring>

namespace xdiag_dump {

namespace {
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kDelimited = 2;
} // namespace

size_t ProtoWriter::varintSize(uint64_t value)
{
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
void ProtoWriter::rawVarint(uint64_t value)
{
    while (value >= 0x80) {
        buffer_.push_back(char(uint8_t(value) | 0x80));
        value >>= 7;
    }
    buffer_.push_back(char(value));
}

void ProtoWriter::tag(uint32_t field, uint32_t wireType)
{
    rawVarint((uint64_t(field) << 3) | wireType);
}

void ProtoWriter::varint(uint32_t field, uint64_t value)
{
    tag(field, kVarint);
    rawVarint(value);
}

void ProtoWriter::float64(uint32_t field, double value)
{
    tag(field, kFixed64);
    // Shifting the copied bits puts the lowest byte first whatever the host's byte order.
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) {
        buffer_.push_back(char(uint8_t(bits >> (8 * i))));
    }
}

void ProtoWriter::bytes(uint32_t field, std::string_view value)
{
    tag(field, kDelimited);
    rawVarint(value.size());
    buffer_.append(value.data(), value.size());
}

void ProtoWriter::begin(uint32_t field)
{
    tag(field, kDelimited);
    // An offset, not a pointer, since the buffer may reallocate as the body grows.
    open_.push_back(buffer_.size());
    buffer_.push_back('\0');
}

void ProtoWriter::end()
{
    const size_t at = open_.back();
    open_.pop_back();
    const uint64_t length = buffer_.size() - at - 1;
    const size_t width = varintSize(length);
    if (width > 1) {
        // A 300-byte body needs two length bytes, so it moves up by one. Messages still open
        // around this one began earlier, so their stored offsets stay right; their lengths are
        // taken later and include the added byte.
        buffer_.insert(at + 1, width - 1, '\0');
    }
    uint64_t value = length;
    for (size_t i = 0; i < width; ++i) {
        // Every length byte but the last carries the continuation bit.
        buffer_[at + i] = char(uint8_t(value & 0x7f) | (i + 1 < width ? 0x80 : 0));
        value >>= 7;
    }
}

void ProtoWriter::clear()
{
    buffer_.clear();
    open_.clear();
}

} // namespace xdiag_dump
