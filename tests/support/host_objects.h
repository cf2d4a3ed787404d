// Test helpers: host objects that close or destruct themselves, so a failing assertion leaks nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xstd.h"

namespace xdiag_test {

// A memory stream: empty for writing, or holding a copy of some bytes for reading.
class MemoryStream {
public:
    MemoryStream() { EXPECT_EQ(xstd_memoryStream_new(&stream_), 0); }
    explicit MemoryStream(const std::string& bytes)
    {
        EXPECT_EQ(xstd_memoryStream_newFromBytes(&stream_, bytes.data(), bytes.size()), 0);
    }
    ~MemoryStream() { xstd_stream_close(stream_); }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    xstd_stream* get() const { return stream_; }
    // Every byte written so far.
    std::vector<uint8_t> bytes() const
    {
        const uint8_t* data = nullptr;
        size_t size = 0;
        EXPECT_GE(xstd_memoryStream_getBytes(stream_, &data, &size), 0);
        return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
    }
    std::string text() const
    {
        const std::vector<uint8_t> all = bytes();
        return std::string(all.begin(), all.end());
    }
    size_t size() const { return bytes().size(); }

private:
    xstd_stream* stream_ = nullptr;
};

class ByteVector {
public:
    ByteVector() { EXPECT_EQ(xstd_vector8_constructEmpty(&vector_), 0); }
    ~ByteVector() { (void)xstd_vector8_destruct(&vector_); }
    ByteVector(const ByteVector&) = delete;
    ByteVector& operator=(const ByteVector&) = delete;

    xstd_vector8* get() { return &vector_; }
    std::string text() const { return std::string(reinterpret_cast<const char*>(vector_.data), vector_.size); }

private:
    xstd_vector8 vector_{};
};

} // namespace xdiag_test
