// The TRC1 scrambler: a byte-wise keystream from a linear congruential state, shared by the log writer and every
// reader. It stays one small loop so that a vectorised version can replace it without touching its callers.
#include "xdiag.h"

extern "C" void xdiag_trace_scramble(uint32_t* state, const uint8_t* input, uint8_t* output, size_t size) noexcept
{
    if (state == nullptr || input == nullptr || output == nullptr) {
        return;
    }
    uint32_t s = *state;
    for (size_t i = 0; i < size; ++i) {
        output[i] = uint8_t(input[i] ^ uint8_t(s >> XDIAG_LOG_SCRAMBLE_SHIFT));
        s = s * XDIAG_LOG_SCRAMBLE_MULTIPLIER + XDIAG_LOG_SCRAMBLE_ADDEND;
    }
    *state = s;
}
