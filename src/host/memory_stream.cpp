// Memory streams: a byte array that writes append to and reads walk through from their own position, so the
// bytes written so far are always there to look at, with nothing held back for a flush.
#include <new>
#include <string.h>
#include <vector>

#include "host/stream.h"

namespace {

struct MemoryStream final : xstd_stream {
    MemoryStream() noexcept : xstd_stream(Kind::memory) {}

    int32_t write(const void* bytes, size_t count) noexcept override
    {
        try {
            const uint8_t* first = static_cast<const uint8_t*>(bytes);
            data.insert(data.end(), first, first + count);
        } catch (...) { // bad_alloc, or length_error past the largest array
            return XSYS_E_NOMEMORY;
        }
        return 0;
    }

    int32_t read(void* bytes, size_t count, size_t* got) noexcept override
    {
        const size_t left = position < data.size() ? data.size() - position : 0;
        *got = count < left ? count : left;
        if (*got > 0)
            memcpy(bytes, data.data() + position, *got);
        position += *got;
        return 0;
    }

    int32_t seek(int64_t offset) noexcept override
    {
        if (offset < 0)
            return XSYS_E_INVALID;
        position = static_cast<uint64_t>(offset) > data.size() ? data.size() : static_cast<size_t>(offset);
        return 0;
    }

    int32_t flush() noexcept override { return 0; }

    std::vector<uint8_t> data;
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
    if (stream == nullptr || data == nullptr || size == nullptr || stream->kind != xstd_stream::Kind::memory)
        return XSYS_E_INVALID;
    const MemoryStream* memory = static_cast<const MemoryStream*>(stream);
    *data = memory->data.data();
    *size = memory->data.size();
    return 0;
}
