// Bounds-checked reading over a span of untrusted bytes. Every read of the log reader goes through a cursor, so a
// length taken from the file can only ever make a read fail, never reach past the span.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xdiag_reader {

class ByteCursor {
public:
    // `base` is the offset of data[0] in the input, so that offset() names a byte as the user's file does.
    ByteCursor(const uint8_t* data, size_t size, uint64_t base = 0) : data_(data), size_(size), base_(base) {}

    size_t position() const { return position_; }
    size_t remaining() const { return size_ - position_; }
    bool atEnd() const { return position_ == size_; }
    uint64_t offset() const { return base_ + position_; }
    uint64_t offsetOf(size_t position) const { return base_ + position; }

    bool has(size_t count) const { return count <= remaining(); }

    bool skip(size_t count)
    {
        if (!has(count)) {
            return false;
        }
        position_ += count;
        return true;
    }

    bool readU32(uint32_t& value)
    {
        if (!has(4)) {
            return false;
        }
        const uint8_t* p = data_ + position_;
        value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        position_ += 4;
        return true;
    }

    bool readU64(uint64_t& value)
    {
        uint32_t low = 0;
        uint32_t high = 0;
        if (!has(8)) {
            return false;
        }
        readU32(low);
        readU32(high);
        value = uint64_t(high) << 32 | low;
        return true;
    }

    // Hands out the address of the next `count` bytes and moves past them.
    bool readBytes(size_t count, const uint8_t*& bytes)
    {
        if (!has(count)) {
            return false;
        }
        bytes = data_ + position_;
        position_ += count;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t base_;
    size_t position_ = 0;
};

} // namespace xdiag_reader
