// Allocation records: a caller-typed record of one 32-bit and three 64-bit values in a fixed 28-byte part,
// all lower halves before all upper halves, as the viewer reads them.
#include <cstring>

#include "xdiag.h"
#include "core/record_call.h"

extern "C" {

void xdiag_traceAllocateFree(const xdiag_trace_channel* channel, uint16_t type, uint32_t word, uint64_t first,
                             uint64_t second, uint64_t third) noexcept
{
    const uint32_t words[7] = {word,
                               uint32_t(first),
                               uint32_t(second),
                               uint32_t(third),
                               uint32_t(first >> 32),
                               uint32_t(second >> 32),
                               uint32_t(third >> 32)};
    xdiag::emit_record(channel, type, sizeof words, 0,
                       [&](uint8_t* fixed, uint8_t*) { std::memcpy(fixed, words, sizeof words); });
}

} // extern "C"
