// The buffered line reader: pulls the input through a buffer of the caller's size and cuts it into lines at
// line feeds. A line is counted by the bytes it took from the input, so an empty line (count 1) is never taken
// for the end (count 0); the part of a long line that does not fit the caller's room is read and dropped, so it
// never comes back as a line of its own.
#include <new>
#include <string.h>

#include "host/fault.h"
#include "host/stream.h"

namespace {

struct BufferedReader final : xstd_stream {
    BufferedReader(xstd_stream* input, char* buffer, size_t capacity) noexcept
        : xstd_stream(Kind::bufferedReader), input(input), buffer(buffer), capacity(capacity)
    {
    }
    ~BufferedReader() override { delete[] buffer; }

    int32_t write(const void*, size_t) noexcept override { return XSYS_E_IO; }

    int32_t read(void* bytes, size_t count, size_t* got) noexcept override
    {
        *got = 0;
        while (*got < count) {
            if (begin == end) {
                const int32_t status = refill();
                if (status < 0)
                    return status;
                if (begin == end)
                    break;
            }
            const size_t step = end - begin < count - *got ? end - begin : count - *got;
            memcpy(static_cast<char*>(bytes) + *got, buffer + begin, step);
            begin += step;
            *got += step;
        }
        return 0;
    }

    int32_t seek(int64_t offset) noexcept override { return window(offset, -1); }

    int32_t flush() noexcept override { return 0; }

    // Reads the input from `offset` for `length` bytes (-1: to its end), dropping anything buffered.
    int32_t window(int64_t offset, int64_t length) noexcept
    {
        const int32_t status = input->seek(offset);
        if (status < 0)
            return status;
        begin = end = 0;
        left = length;
        return 0;
    }

    // Fills the empty buffer from the input, never past the window.
    int32_t refill() noexcept
    {
        begin = end = 0;
        if (left == 0)
            return 0;
        size_t wanted = capacity;
        if (left > 0 && static_cast<uint64_t>(left) < wanted)
            wanted = static_cast<size_t>(left);
        size_t got = 0;
        const int32_t status = input->read(buffer, wanted, &got);
        if (status < 0)
            return status;
        end = got;
        if (left > 0)
            left -= static_cast<int64_t>(got);
        return 0;
    }

    xstd_stream* const input;
    char* const buffer;
    const size_t capacity;
    size_t begin = 0;
    size_t end = 0;
    int64_t left = -1; // bytes of the window not yet pulled into the buffer; -1 is no limit
};

BufferedReader* reader_of(xstd_stream* stream) noexcept
{
    return stream != nullptr && stream->kind == xstd_stream::Kind::bufferedReader
               ? static_cast<BufferedReader*>(stream)
               : nullptr;
}

} // namespace

extern "C" XSYS_API int32_t xstd_bufferedStream_new(xstd_stream** reader, xstd_stream* input, int32_t bufferSize,
                                                    int32_t flags) noexcept
{
    if (reader == nullptr)
        return XSYS_E_INVALID;
    *reader = nullptr;
    if (input == nullptr || bufferSize <= 0 || flags != 0)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::bufferedStreamNew, &status))
        return status;
    char* buffer = new (std::nothrow) char[static_cast<size_t>(bufferSize)];
    if (buffer == nullptr)
        return XSYS_E_NOMEMORY;
    BufferedReader* created = new (std::nothrow) BufferedReader(input, buffer, static_cast<size_t>(bufferSize));
    if (created == nullptr) {
        delete[] buffer;
        return XSYS_E_NOMEMORY;
    }
    *reader = created;
    return 0;
}

// Only mode 1 is known: the input is repositioned at the window's start.
extern "C" XSYS_API int32_t xstd_bufferedStream_setWindow(xstd_stream* reader, int64_t offset, int64_t length,
                                                          int32_t mode) noexcept
{
    BufferedReader* buffered = reader_of(reader);
    if (buffered == nullptr || offset < 0 || length < -1 || mode != 1)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::bufferedStreamSetWindow, &status))
        return status;
    return buffered->window(offset, length);
}

// A failed read leaves *count as it was; the buffer then holds the part of the line read before the failure.
extern "C" XSYS_API int32_t xstd_iostream_readBuffer(xstd_stream* reader, char* buffer, int32_t* count) noexcept
{
    BufferedReader* in = reader_of(reader);
    if (in == nullptr || buffer == nullptr || count == nullptr || *count < 0)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::streamRead, &status))
        return status;
    const size_t room = static_cast<size_t>(*count);
    size_t stored = 0;
    uint64_t consumed = 0;
    bool lineEnded = false;
    while (!lineEnded) {
        if (in->begin == in->end) {
            status = in->refill();
            if (status < 0) {
                buffer[stored] = '\0';
                return status;
            }
            if (in->begin == in->end)
                break;
        }
        const char* chunk = in->buffer + in->begin;
        const size_t available = in->end - in->begin;
        const char* feed = static_cast<const char*>(memchr(chunk, '\n', available));
        const size_t text = feed != nullptr ? static_cast<size_t>(feed - chunk) : available;
        const size_t kept = text < room - stored ? text : room - stored;
        memcpy(buffer + stored, chunk, kept);
        stored += kept;
        const size_t taken = feed != nullptr ? text + 1 : text;
        in->begin += taken;
        consumed += taken;
        lineEnded = feed != nullptr;
    }
    buffer[stored] = '\0';
    *count = consumed > INT32_MAX ? INT32_MAX : static_cast<int32_t>(consumed);
    return 0;
}

extern "C" XSYS_API void xstd_bufferedStream_cleanup(void* reader) noexcept
{
    xstd_stream_close(reader_of(static_cast<xstd_stream*>(reader)));
}
