// The window over a recorder file is refilled from the offset asked for, so the walk of a part, which goes forward,
// reads each byte of the file about once.
#include "recorder_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "recorder_file.h"

namespace xdiag_reader {

// The size is taken once here, and `at` clips its reads to it, so growth of the file after opening
// goes unseen. The type is checked before fopen because opening a FIFO would wait for a writer.
std::unique_ptr<FileRecorderInput> FileRecorderInput::open(const std::string& path, std::string& error)
{
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code) {
        error = code.message();
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = "not a regular file, as a recorder file is";
        return nullptr;
    }
    const uint64_t size = std::filesystem::file_size(path, code);
    std::FILE* file = code ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = code ? code.message() : std::strerror(errno);
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<FileRecorderInput>(new FileRecorderInput(file, size));
}

FileRecorderInput::~FileRecorderInput()
{
    std::fclose(file_);
}

// The pointer leads into window_, which the next refill overwrites. A request wholly inside the
// window costs no read.
const uint8_t* FileRecorderInput::at(uint64_t offset, size_t length)
{
    if (offset >= windowOffset_ && offset + length <= windowOffset_ + window_.size()) {
        return window_.data() + (offset - windowOffset_);
    }
    // With 1 MiB left in the file, a request for 16 bytes reads that 1 MiB and not the full 4 MiB.
    const size_t wanted = size_t(std::min<uint64_t>(std::max(length, kWindow), size_ - offset));
    // Zeroing first makes bytes that a short read leaves out read as zero.
    window_.assign(std::max(wanted, length), 0);
    windowOffset_ = offset;
    // fread may stop at the end of the file without setting errno, and a stale value would then
    // name the wrong cause.
    errno = 0;
    size_t got = 0;
    if (fseeko(file_, off_t(offset), SEEK_SET) == 0) {
        got = std::fread(window_.data(), 1, wanted, file_);
    }
    // The first failure is kept; later ones do not replace it.
    if (got < wanted && failure_.empty()) {
        failure_ = errno != 0 ? std::strerror(errno) : "the file is shorter than when it was opened";
    }
    return window_.data();
}

// Only a reference to the segments is kept, so the vector must outlive this source.
SegmentSource::SegmentSource(RecorderInput& input, const std::vector<RecoveredSegment>& segments)
    : input_(input), segments_(segments)
{
    for (const RecoveredSegment& segment : segments_) {
        total_ += segment.size;
    }
}

size_t SegmentSource::read(uint8_t* into, size_t size)
{
    // A loop, not a single test, so that empty segments are passed over; returning 0 for one would
    // look like the end of the stream.
    while (segment_ < segments_.size() && within_ == segments_[segment_].size) {
        ++segment_;
        within_ = 0;
    }
    if (segment_ == segments_.size()) {
        return 0;
    }
    const RecoveredSegment& segment = segments_[segment_];
    // One call never crosses a segment: with segments of 100 and 50 bytes, reads of 120 return
    // 100, then 50, then 0.
    const size_t count = size_t(std::min<uint64_t>({size, segment.size - within_, input_.largestPiece()}));
    std::memcpy(into, input_.at(segment.fileOffset + within_, count), count);
    within_ += count;
    return count;
}

} // namespace xdiag_reader
