// The scrambler's kernels behind xdiag_trace_scramble. The keystream is a linear congruential sequence, so the
// state k bytes ahead is A^k * s + C_k: independent lanes can start from jump-ahead states and all advance by the
// same stride, which is what the vector kernels do. Every kernel returns the state after its bytes and gives
// byte-for-byte the output of the serial loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xdiag.h"

namespace xdiag {
namespace scrambler {

// The step k bytes ahead: state' = multiplier * state + addend.
struct Jump {
    uint32_t multiplier;
    uint32_t addend;
};

constexpr Jump jump(uint32_t k) noexcept
{
    Jump result{1, 0};
    for (uint32_t i = 0; i < k; ++i) {
        result = Jump{result.multiplier * XDIAG_LOG_SCRAMBLE_MULTIPLIER,
                      result.addend * XDIAG_LOG_SCRAMBLE_MULTIPLIER + XDIAG_LOG_SCRAMBLE_ADDEND};
    }
    return result;
}

inline uint32_t advance(uint32_t state, Jump step) noexcept { return state * step.multiplier + step.addend; }

using Kernel = uint32_t (*)(uint32_t state, const uint8_t* input, uint8_t* output, size_t size) noexcept;

// The definition of the keystream: one byte, one step.
uint32_t serial(uint32_t state, const uint8_t* input, uint8_t* output, size_t size) noexcept;
// Four interleaved scalar lanes; no processor feature needed.
uint32_t lanes(uint32_t state, const uint8_t* input, uint8_t* output, size_t size) noexcept;
// Sixteen lanes in four SSE2 registers, and thirty-two in four AVX2 registers (scrambler_x86.cpp).
uint32_t sse2(uint32_t state, const uint8_t* input, uint8_t* output, size_t size) noexcept;
uint32_t avx2(uint32_t state, const uint8_t* input, uint8_t* output, size_t size) noexcept;

// The widest kernel this processor runs.
Kernel best() noexcept;

} // namespace scrambler
} // namespace xdiag
