// Memory streams: a byte array that writes append to and reads walk through from their own position, so the
// bytes written so far are always there to look at, with nothing held back for a flush.
#include <new>
#include <stdlib.h>
#include <string.h>

#include "host/growth.h"
#include "host/stream.h"

namespace {

// Position and size are separate, so writes append at the end and never move the read position.
// The inherited destructor is virtual, so deleting through the base pointer still frees the array.
struct MemoryStream final : xstd_stream {
    MemoryStream() noexcept : xstd_stream(Kind::memory) {}
    ~MemoryStream() override { free(data); }

    int32_t write(const void* bytes, size_t count) noexcept override
    {
        // Phrased as a subtraction because size + count could wrap and pass as a small request.
        if (count > SIZE_MAX - size)
            return XSYS_E_NOMEMORY;
        // Growth may replace data, so a pointer handed out by xstd_memoryStream_getBytes is good
        // only until the next write. On failure size stays as it was.
        const int32_t status = xhost::reserve_bytes(&data, &capacity, size + count);
        if (status < 0)
            return status;
        memcpy(data + size, bytes, count);
        size += count;
        return 0;
    }

    int32_t read(void* bytes, size_t count, size_t* got) noexcept override
    {
        // With size 10 and position 7, a request for 8 bytes gets 3 and leaves position at 10; the
        // next read then gets 0, which marks the end.
        const size_t left = position < size ? size - position : 0;
        *got = count < left ? count : left;
        // A stream that was never written to has a null array, which memcpy must not be given even
        // for zero bytes.
        if (*got > 0)
            memcpy(bytes, data + position, *got);
        position += *got;
        return 0;
    }

    int32_t seek(int64_t offset) noexcept override
    {
        if (offset < 0)
            return XSYS_E_INVALID;
        // An offset past the end stops at the end: with size 10, offset 25 gives position 10. The
        // comparison is made in 64 bits, before the narrowing to size_t.
        position = static_cast<uint64_t>(offset) > size ? size : static_cast<size_t>(offset);
        return 0;
    }

    int32_t flush() noexcept override { return 0; }

    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    size_t position = 0;
};

} // namespace

extern "C" XSYS_API int32_t xstd_memoryStream_new(xstd_stream** stream) noexcept
{
    if (stream == nullptr)
        return XSYS_E_INVALID;
    *stream = new (std::nothrow) MemoryStream;
    return *stream == nullptr ? XSYS_E_NOMEMORY : 0;
}

extern "C" XSYS_API int32_t xstd_memoryStream_newFromBytes(xstd_stream** stream, const void* data, size_t size) noexcept
{
    if (stream == nullptr)
        return XSYS_E_INVALID;
    *stream = nullptr;
    if (data == nullptr && size > 0)
        return XSYS_E_INVALID;
    MemoryStream* created = new (std::nothrow) MemoryStream;
    if (created == nullptr)
        return XSYS_E_NOMEMORY;
    // Empty input skips the write, so a null data pointer never reaches memcpy. Writing leaves
    // position at 0, so reading starts at the first copied byte.
    const int32_t status = size == 0 ? 0 : created->write(data, size);
    if (status < 0) {
        delete created;
        return status;
    }
    *stream = created;
    return 0;
}

extern "C" XSYS_API int32_t xstd_memoryStream_getBytes(xstd_stream* stream, const uint8_t** data, size_t* size) noexcept
{
    // The kind must be checked before the cast below, since only a memory stream has these
    // members.
    if (stream == nullptr || data == nullptr || size == nullptr || stream->kind != xstd_stream::Kind::memory)
        return XSYS_E_INVALID;
    // The array is lent, not copied: the stream still owns it and closing the stream frees it.
    const MemoryStream* memory = static_cast<const MemoryStream*>(stream);
    *data = memory->data;
    *size = memory->size;
    return 0;
}
