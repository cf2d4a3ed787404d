// The scrambler's portable kernels: the serial loop that defines the keystream, and interleaved scalar lanes for
// processors without a vector kernel.
#include "log/scrambler.h"

namespace xdiag {
namespace scrambler {

uint32_t serial(uint32_t state, const uint8_t* input, uint8_t* output, size_t size) noexcept
{
    for (size_t i = 0; i < size; ++i) {
        output[i] = uint8_t(input[i] ^ uint8_t(state >> XDIAG_LOG_SCRAMBLE_SHIFT));
        state = state * XDIAG_LOG_SCRAMBLE_MULTIPLIER + XDIAG_LOG_SCRAMBLE_ADDEND;
    }
    return state;
}

// Four states for four consecutive bytes, each moving on by four, so the multiplications no longer wait for one
// another. Named variables rather than an array keep the lanes in registers: an array of eight ran slower than the
// serial loop.
uint32_t lanes(uint32_t state, const uint8_t* input, uint8_t* output, size_t size) noexcept
{
    constexpr Jump kStride = jump(4);
    if (size < 4) {
        return serial(state, input, output, size);
    }
    uint32_t a = state;
    uint32_t b = advance(state, jump(1));
    uint32_t c = advance(state, jump(2));
    uint32_t d = advance(state, jump(3));
    size_t done = 0;
    for (; done + 4 <= size; done += 4) {
        output[done] = uint8_t(input[done] ^ uint8_t(a >> XDIAG_LOG_SCRAMBLE_SHIFT));
        output[done + 1] = uint8_t(input[done + 1] ^ uint8_t(b >> XDIAG_LOG_SCRAMBLE_SHIFT));
        output[done + 2] = uint8_t(input[done + 2] ^ uint8_t(c >> XDIAG_LOG_SCRAMBLE_SHIFT));
        output[done + 3] = uint8_t(input[done + 3] ^ uint8_t(d >> XDIAG_LOG_SCRAMBLE_SHIFT));
        a = advance(a, kStride);
        b = advance(b, kStride);
        c = advance(c, kStride);
        d = advance(d, kStride);
    }
    return serial(a, input + done, output + done, size - done);
}

} // namespace scrambler
} // namespace xdiag
