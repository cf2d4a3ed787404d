// Closing, writing and flushing are the same for every kind of stream: they go through the stream's own operations.
#include "host/stream.h"

#include "host/fault.h"

extern "C" XSYS_API int32_t xstd_stream_close(xstd_stream* stream) noexcept
{
    if (stream == nullptr)
        return 0;
    const int32_t status = stream->flush();
    delete stream;
    return status;
}

extern "C" XSYS_API int32_t xstd_bufferedStream_writeAll(xstd_stream* output, size_t count, const void* bytes) noexcept
{
    int32_t status;
    if (xhost::fault_hit(xhost::Service::streamWrite, &status))
        return status;
    if (output == nullptr || (bytes == nullptr && count > 0))
        return XSYS_E_INVALID;
    return count == 0 ? 0 : output->write(bytes, count);
}

extern "C" XSYS_API int32_t xstd_bufferedStream_flush(xstd_stream* output) noexcept
{
    int32_t status;
    if (xhost::fault_hit(xhost::Service::streamFlush, &status))
        return status;
    if (output == nullptr)
        return XSYS_E_INVALID;
    return output->flush();
}
