// Fuzz target: the trace init file reader, fed arbitrary bytes through a memory stream with the library
// initialised. Besides not crashing, what it applied must survive a round trip: the file the library saves from
// the resulting switches, read into a library with every channel off, gives the same switches back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream_check.h"
#include "xdiag.h"

namespace {

constexpr uint64_t kBufferSize = 4096;

std::vector<int32_t> switch_words()
{
    std::vector<int32_t> words;
    int32_t count = XDIAG_MAX_CHANNELS;
    xdiag_trace_channel* channels[XDIAG_MAX_CHANNELS];
    if (xdiag_trace_getChannels(&count, channels) < 0) {
        xdiag_fuzz::fail("listing the channels failed");
    }
    for (int32_t i = 0; i < count; ++i) {
        words.push_back(__atomic_load_n(&channels[i]->enabled, __ATOMIC_RELAXED));
    }
    return words;
}

int32_t read_file(const uint8_t* data, size_t size)
{
    xstd_stream* stream = nullptr;
    if (xstd_memoryStream_newFromBytes(&stream, data, size) < 0) {
        xdiag_fuzz::fail("memory stream refused");
    }
    const int32_t status = xdiag_trace_processTraceInitFile(stream);
    xstd_stream_close(stream);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (xdiag_trace_init(kBufferSize, nullptr) < 0) {
        xdiag_fuzz::fail("initialisation failed");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every input starts from the same library: small buffer, every switchable channel off.
    (void)xdiag_trace_init(kBufferSize, nullptr);
    (void)xdiag_trace_enableChannelsByName("*", 0);
    xdiag_fuzz::drain_and_check(__xdiag_trace_system.recordCount);

    if (read_file(data, size) < 0) {
        xdiag_fuzz::fail("reading from a memory stream failed");
    }
    xdiag_fuzz::drain_and_check(__xdiag_trace_system.recordCount);
    const std::vector<int32_t> applied = switch_words();

    xstd_stream* saved = nullptr;
    if (xstd_memoryStream_new(&saved) < 0 || xdiag_trace_saveTraceInitFile(saved) < 0) {
        xdiag_fuzz::fail("saving the init file failed");
    }
    const uint8_t* bytes = nullptr;
    size_t savedSize = 0;
    (void)xstd_memoryStream_getBytes(saved, &bytes, &savedSize);
    const std::vector<uint8_t> copy(bytes, bytes + savedSize);
    xstd_stream_close(saved);

    (void)xdiag_trace_enableChannelsByName("*", 0);
    if (read_file(copy.data(), copy.size()) < 0) {
        xdiag_fuzz::fail("reading the saved init file failed");
    }
    if (switch_words() != applied) {
        xdiag_fuzz::fail("the saved init file does not give the same switches back");
    }
    return 0;
}
