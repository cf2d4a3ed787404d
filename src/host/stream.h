// The stream object behind the opaque xstd_stream handle: memory streams, file streams and buffered line
// readers share one small interface so a reader can sit on any of them and close frees any of them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xstd.h"

struct xstd_stream {
    enum class Kind { memory, file, bufferedReader };

    explicit xstd_stream(Kind kind) noexcept : kind(kind) {}
    virtual ~xstd_stream() = default;
    xstd_stream(const xstd_stream&) = delete;
    xstd_stream& operator=(const xstd_stream&) = delete;

    // Writes all `count` bytes or fails; a stream that cannot be written gives XSYS_E_IO.
    virtual int32_t write(const void* bytes, size_t count) noexcept = 0;
    // Reads up to `count` bytes into `bytes`; *got is 0 only at the end of the stream.
    virtual int32_t read(void* bytes, size_t count, size_t* got) noexcept = 0;
    // Places the next read `offset` bytes from the start; XSYS_E_IO for a stream that cannot be positioned.
    virtual int32_t seek(int64_t offset) noexcept = 0;
    // Hands pending output to its destination; close calls it before freeing.
    virtual int32_t flush() noexcept = 0;

    const Kind kind;
};
