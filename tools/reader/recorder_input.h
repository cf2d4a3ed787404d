// Where the recovery reads a recorder file from: bytes in memory, or the file itself through a window of a few MiB,
// so a recorder file of any size (and a forged header that claims any size) takes bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "log_stream.h"

namespace xdiag_reader {

struct RecoveredSegment;

class RecorderInput {
public:
    virtual ~RecorderInput() = default;
    virtual uint64_t size() const = 0;
    // `length` bytes from `offset`, both within size(); valid until the next call. Bytes that could not be read
    // are zero, and failure() says why.
    virtual const uint8_t* at(uint64_t offset, size_t length) = 0;
    // The most bytes `at` hands out at once: larger pieces are read in steps.
    virtual size_t largestPiece() const = 0;
    virtual std::string failure() const { return {}; }
};

class MemoryRecorderInput : public RecorderInput {
public:
    MemoryRecorderInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }
    const uint8_t* at(uint64_t offset, size_t) override { return data_ + offset; }
    size_t largestPiece() const override { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

class FileRecorderInput : public RecorderInput {
public:
    // Null, with `error` set, when the path is not a regular file or cannot be opened.
    static std::unique_ptr<FileRecorderInput> open(const std::string& path, std::string& error);
    ~FileRecorderInput() override;
    uint64_t size() const override { return size_; }
    const uint8_t* at(uint64_t offset, size_t length) override;
    size_t largestPiece() const override { return kWindow; }
    std::string failure() const override { return failure_; }

    static constexpr size_t kWindow = 4u << 20;

private:
    FileRecorderInput(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
    std::FILE* file_;
    uint64_t size_;
    std::vector<uint8_t> window_;
    uint64_t windowOffset_ = 0;
    std::string failure_;
};

// The recovered parts, segment after segment, as the raw-parts reader takes them.
class SegmentSource : public ByteSource {
public:
    SegmentSource(RecorderInput& input, const std::vector<RecoveredSegment>& segments);
    size_t read(uint8_t* into, size_t size) override;
    std::string failure() const override { return input_.failure(); }
    uint64_t sizeHint() const override { return total_; }

private:
    RecorderInput& input_;
    const std::vector<RecoveredSegment>& segments_;
    size_t segment_ = 0;
    uint64_t within_ = 0;
    uint64_t total_ = 0;
};

} // namespace xdiag_reader
