// The TRC1 scrambler: a byte-wise keystream from a linear congruential state, shared by the log writer and every
// reader. The work goes to the widest kernel the processor has, chosen once; every kernel produces the serial
// loop's bytes and state, so the choice never shows in a file.
#include "log/scrambler.h"

namespace xdiag {
namespace scrambler {

Kernel best() noexcept
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return avx2;
    }
    if (__builtin_cpu_supports("sse2")) {
        return sse2;
    }
    return lanes;
}

} // namespace scrambler
} // namespace xdiag

extern "C" void xdiag_trace_scramble(uint32_t* state, const uint8_t* input, uint8_t* output, size_t size) noexcept
{
    if (state == nullptr || input == nullptr || output == nullptr) {
        return;
    }
    static const xdiag::scrambler::Kernel kernel = xdiag::scrambler::best();
    *state = kernel(*state, input, output, size);
}
