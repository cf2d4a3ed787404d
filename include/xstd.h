/* xstd.h - the runtime's data services as the trace library sees them: a growable byte vector and streams.
 *
 * Part of libxhost, with the conventions of xsys.h: int32_t statuses (negative is failure), caller-owned objects.
 * Streams are opened and closed by the trace library's callers; the trace library only writes to them, or reads
 * lines from them through a buffered reader, and never opens or closes one.
 */
#ifndef XSTD_H
#define XSTD_H

#include <stddef.h>
#include <stdint.h>

#include "xsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Byte vector --------------------------------------------------------------------------------------------- */

/* Embeddable; its members are the host's. Construct before use, destruct to free. Every operation below is one
 * call of the fault-injection service "vector". Pointers handed out stay valid until the vector is changed. */
typedef struct xstd_vector8 {
    uint8_t* data;
    size_t size;
    size_t capacity;
} xstd_vector8;

XSYS_API int32_t xstd_vector8_constructEmpty(xstd_vector8* vector) XSYS_NOEXCEPT;
XSYS_API int32_t xstd_vector8_destruct(xstd_vector8* vector) XSYS_NOEXCEPT;
/* Size becomes 0; the storage is kept. */
XSYS_API int32_t xstd_vector8_clear(xstd_vector8* vector) XSYS_NOEXCEPT;
/* Size becomes `count`; new bytes equal *fill. */
XSYS_API int32_t xstd_vector8_resizeFill(xstd_vector8* vector, size_t count, const uint8_t* fill) XSYS_NOEXCEPT;
XSYS_API int32_t xstd_vector8_getSize(xstd_vector8* vector, size_t* size) XSYS_NOEXCEPT;
/* The first byte (null while empty and never grown) and the size. */
XSYS_API int32_t xstd_vector8_getBeginSize(xstd_vector8* vector, uint8_t** begin, size_t* size) XSYS_NOEXCEPT;
/* The first byte and one past the last. */
XSYS_API int32_t xstd_vector8_getBeginEnd(xstd_vector8* vector, uint8_t** begin, uint8_t** end) XSYS_NOEXCEPT;
/* Inserts the bytes [first, last) at `position`, a pointer into [begin, end] obtained since the last change; the
 * range must not lie inside the vector. Inserting at the end appends. */
XSYS_API int32_t xstd_vector8_insert(xstd_vector8* vector, uint8_t* position, const uint8_t* first,
                                     const uint8_t* last) XSYS_NOEXCEPT;
XSYS_API int32_t xstd_vector8_pushBack(xstd_vector8* vector, const uint8_t* byte) XSYS_NOEXCEPT;

/* ---- Streams ------------------------------------------------------------------------------------------------- */

typedef struct xstd_stream xstd_stream; /* opaque */

/* An empty, growable memory stream; writes append. */
XSYS_API int32_t xstd_memoryStream_new(xstd_stream** stream) XSYS_NOEXCEPT;
/* A memory stream holding a copy of `size` bytes; reads start at offset 0. */
XSYS_API int32_t xstd_memoryStream_newFromBytes(xstd_stream** stream, const void* data, size_t size) XSYS_NOEXCEPT;
/* Every byte written to a memory stream so far (no flush needed). Valid until the next write or close. */
XSYS_API int32_t xstd_memoryStream_getBytes(xstd_stream* stream, const uint8_t** data, size_t* size) XSYS_NOEXCEPT;
/* Opens a file; `mode` as fopen: "rb", "wb", "ab". XSYS_E_IO when it cannot be opened. A pipe or FIFO (such as
 * "/dev/stdin") opens too: positioning it fails with XSYS_E_IO, except at offset 0 before it is first read. */
XSYS_API int32_t xstd_fileStream_open(xstd_stream** stream, const char* path, const char* mode) XSYS_NOEXCEPT;
/* Flushes and frees any stream of this header, buffered readers included; null accepted. */
XSYS_API int32_t xstd_stream_close(xstd_stream* stream) XSYS_NOEXCEPT;

/* Writes all `count` bytes to the output stream, or fails with a negative status (service "stream_write"). A file
 * stream may hold them in its buffer until the next flush. */
XSYS_API int32_t xstd_bufferedStream_writeAll(xstd_stream* output, size_t count, const void* bytes) XSYS_NOEXCEPT;
/* Hands every byte written so far to the operating system: on success a file stream's write calls have returned,
 * so the bytes survive the end of the process. A failure to hand them over (a full disk, say) is its negative
 * status. Memory streams hold nothing back (service "stream_flush"). */
XSYS_API int32_t xstd_bufferedStream_flush(xstd_stream* output) XSYS_NOEXCEPT;

/* A buffered line reader over `input` (service "bufferedStream_new"). `bufferSize` is the reader's buffer size,
 * `flags` is reserved and must be 0. The reader does not own `input`. */
XSYS_API int32_t xstd_bufferedStream_new(xstd_stream** reader, xstd_stream* input, int32_t bufferSize,
                                         int32_t flags) XSYS_NOEXCEPT;
/* Sets the window of input the reader reads: from `offset` for `length` bytes, -1 meaning to the end; `mode` 1
 * repositions the input at the window's start and drops what the reader had buffered, and is the only mode
 * (service "bufferedStream_setWindow"). */
XSYS_API int32_t xstd_bufferedStream_setWindow(xstd_stream* reader, int64_t offset, int64_t length,
                                               int32_t mode) XSYS_NOEXCEPT;
/* Reads one line (service "stream_read"). On entry *count is the room in `buffer` less 1 for the NUL (79 for an
 * 80-byte buffer). The line is stored without its line feed and NUL-terminated; a line longer than the room is
 * stored as its first *count bytes and the rest up to the line feed is skipped. *count comes back as the number
 * of bytes consumed from the input, line feed included, so an empty line gives 1 and only the real end of the
 * input gives 0. */
XSYS_API int32_t xstd_iostream_readBuffer(xstd_stream* reader, char* buffer, int32_t* count) XSYS_NOEXCEPT;
/* Releases a buffered reader; the shape a cleanup-stack entry calls. */
XSYS_API void xstd_bufferedStream_cleanup(void* reader) XSYS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* XSTD_H */
