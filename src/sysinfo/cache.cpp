// The cached system-information block: tag, length, the document, NUL and zero fill to a multiple of 4, kept in
// the systemInfo vector and rebuilt only when something it shows has been marked stale. Getters, the log writer
// and the first build of xdiag_trace_ready all go through current_block under the configuration lock.
#include "sysinfo/cache.h"

#include <cstring>

#include "core/locks.h"
#include "core/recorder.h"
#include "xdiag.h"

namespace xdiag {

namespace {

constexpr size_t kHeaderSize = 8;

void put_word(uint8_t* at, uint32_t value) noexcept
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

// Builds the block into systemInfo; the caller holds the configuration lock and has checked `ready`. Stops at
// the first failing step, leaving the block stale for the next request to try again.
int32_t build_block() noexcept
{
    xdiag_trace_system& system = trace_system();
    xstd_vector8* vector = &system.systemInfo;
    system.systemInfoValid = 0;
    const uint8_t zero = 0;
    int32_t status = xstd_vector8_clear(vector);
    if (status < 0) {
        return status;
    }
    status = xstd_vector8_resizeFill(vector, kHeaderSize, &zero);
    if (status < 0) {
        return status;
    }
    status = xdiag_trace_writeTraceSystemInfo(vector);
    if (status < 0) {
        return status;
    }
    size_t size = 0;
    status = xstd_vector8_getSize(vector, &size);
    if (status < 0) {
        return status;
    }
    // The NUL that ends the text and the zero fill behind it: 1 to 4 bytes.
    for (size_t fill = 4 - size % 4; fill > 0; --fill) {
        status = xstd_vector8_pushBack(vector, &zero);
        if (status < 0) {
            return status;
        }
    }
    uint8_t* data = nullptr;
    size_t blockSize = 0;
    status = xstd_vector8_getBeginSize(vector, &data, &blockSize);
    if (status < 0) {
        return status;
    }
    system.systemInfoData = data;
    system.systemInfoSize = blockSize;
    put_word(data + 4, uint32_t(size - kHeaderSize + 1));
    put_word(data, XDIAG_SYSINFO_TAG);
    system.systemInfoValid = 1;
    // A recorder file keeps the newest document for a reader after the process is gone; failing to write it
    // leaves the file's previous one and does not fail the build.
    (void)recorder_store_document(data, blockSize);
    return status;
}

// The block, built first when stale. Returns the build's status when it ran, else `waitStatus`. Initialised but
// not ready there is no block: null and 0. Before initialisation the outputs are left alone.
int32_t current_block(const uint8_t** block, size_t* size, int32_t waitStatus) noexcept
{
    const xdiag_trace_system& system = trace_system();
    if (system.initialized == 0) {
        return XDIAG_E_NOT_INITIALIZED;
    }
    int32_t status = waitStatus;
    if (system.systemInfoValid == 0) {
        status = xdiag_trace_saveSystemInfo();
        if (status < 0) {
            return status;
        }
    }
    if (system.systemInfoValid == 0) {
        *block = nullptr;
        *size = 0;
        return status;
    }
    *block = system.systemInfoData;
    *size = size_t(system.systemInfoSize);
    return status;
}

// The JSON text inside a block: from behind the header to the first zero byte.
size_t text_length(const uint8_t* block, size_t size) noexcept
{
    if (block == nullptr || size <= kHeaderSize) {
        return 0;
    }
    const void* end = std::memchr(block + kHeaderSize, 0, size - kHeaderSize);
    return end == nullptr ? size - kHeaderSize : size_t(static_cast<const uint8_t*>(end) - block - kHeaderSize);
}

} // namespace

// Hands the current block to use(block, size, status) under the configuration lock; block is null when the
// library is not ready. A failed wait or build is returned without calling it.
template <typename Use>
int32_t with_block(Use&& use) noexcept
{
    ConfigGuard guard;
    if (guard.failed()) {
        return guard.status();
    }
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    const int32_t status = current_block(&data, &bytes, guard.status());
    return status < 0 ? status : use(data, bytes, status);
}

// Hands the document's JSON text to use(text, length); nothing when there is no block.
template <typename Use>
int32_t with_document_text(Use&& use) noexcept
{
    return with_block([&use](const uint8_t* data, size_t bytes, int32_t status) {
        return data == nullptr ? status : use(data + kHeaderSize, text_length(data, bytes));
    });
}

int32_t current_system_info(const uint8_t** block, size_t* size) noexcept
{
    return current_block(block, size, 0);
}

} // namespace xdiag

extern "C" {

int32_t xdiag_trace_saveSystemInfo(void) noexcept
{
    using namespace xdiag;
    if (trace_system().initialized == 0) {
        return XDIAG_E_NOT_INITIALIZED;
    }
    ConfigGuard guard;
    if (guard.failed() || trace_system().ready == 0) {
        return guard.status();
    }
    return build_block();
}

int32_t xdiag_trace_getSystemInfo(int32_t* size, const uint8_t** block) noexcept
{
    return xdiag::with_block([size, block](const uint8_t* data, size_t bytes, int32_t status) {
        *size = int32_t(uint32_t(bytes));
        *block = data;
        return status;
    });
}

int32_t xdiag_trace_getSystemInfoJSON(xstd_vector8* vector) noexcept
{
    return xdiag::with_document_text([vector](const uint8_t* text, size_t length) {
        uint8_t* begin = nullptr;
        uint8_t* end = nullptr;
        const int32_t status = xstd_vector8_getBeginEnd(vector, &begin, &end);
        return status < 0 ? status : xstd_vector8_insert(vector, end, text, text + length);
    });
}

int32_t xdiag_trace_writeSystemInfoJSON(xstd_stream* stream) noexcept
{
    return xdiag::with_document_text([stream](const uint8_t* text, size_t length) {
        return xstd_bufferedStream_writeAll(stream, length, text);
    });
}

} // extern "C"
