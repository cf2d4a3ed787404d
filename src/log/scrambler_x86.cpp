// The scrambler's vector kernels for x86-64: SSE2, which every such processor has, and AVX2, compiled for that
// unit alone and run only where the processor reports it. Lanes are laid out so that the packing instructions,
// which work within 128-bit halves, leave the key bytes in stream order without any further shuffle.
#include <immintrin.h>

#include "log/scrambler.h"

namespace xdiag {
namespace scrambler {

namespace {

// The first `count` states of the stream from `state`.
void first_states(uint32_t state, uint32_t* states, size_t count) noexcept
{
    for (size_t i = 0; i < count; ++i) {
        states[i] = state;
        state = state * XDIAG_LOG_SCRAMBLE_MULTIPLIER + XDIAG_LOG_SCRAMBLE_ADDEND;
    }
}

// SSE2 has no 32-bit multiply-low: two 32x32->64 multiplies on the even and the odd lanes, low halves kept.
inline __m128i multiply_low(__m128i value, __m128i even, __m128i odd) noexcept
{
    const __m128i low02 = _mm_mul_epu32(value, even);
    const __m128i low13 = _mm_mul_epu32(_mm_srli_epi64(value, 32), odd);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(low02, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(low13, _MM_SHUFFLE(0, 0, 2, 0)));
}

} // namespace

// Register v holds the states of bytes 4v to 4v + 3 of each 16-byte block.
uint32_t sse2(uint32_t state, const uint8_t* input, uint8_t* output, size_t size) noexcept
{
    constexpr size_t kBlock = 16;
    if (size < 2 * kBlock) {
        return serial(state, input, output, size);
    }
    constexpr Jump kStride = jump(kBlock);
    alignas(16) uint32_t states[kBlock];
    first_states(state, states, kBlock);
    __m128i lane[4];
    for (int v = 0; v < 4; ++v) {
        lane[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(states + 4 * v));
    }
    const __m128i multiplier = _mm_set1_epi32(int32_t(kStride.multiplier));
    const __m128i addend = _mm_set1_epi32(int32_t(kStride.addend));
    size_t done = 0;
    for (; done + kBlock <= size; done += kBlock) {
        const __m128i low = _mm_packs_epi32(_mm_srli_epi32(lane[0], XDIAG_LOG_SCRAMBLE_SHIFT),
                                            _mm_srli_epi32(lane[1], XDIAG_LOG_SCRAMBLE_SHIFT));
        const __m128i high = _mm_packs_epi32(_mm_srli_epi32(lane[2], XDIAG_LOG_SCRAMBLE_SHIFT),
                                             _mm_srli_epi32(lane[3], XDIAG_LOG_SCRAMBLE_SHIFT));
        const __m128i keys = _mm_packus_epi16(low, high);
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + done), _mm_xor_si128(bytes, keys));
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            lane[v] = _mm_add_epi32(multiply_low(lane[v], multiplier, multiplier), addend);
        }
    }
    return serial(uint32_t(_mm_cvtsi128_si32(lane[0])), input + done, output + done, size - done);
}

// Four blocks of 32 bytes per round, in sixteen registers, so the multiplications of one block overlap the
// others'. Register v of a block holds, in its lower half, the states of bytes 4v to 4v + 3 and, in its upper half,
// those of bytes 16 + 4v to 16 + 4v + 3.
__attribute__((target("avx2"))) uint32_t avx2(uint32_t state, const uint8_t* input, uint8_t* output,
                                              size_t size) noexcept
{
    constexpr size_t kBlock = 32;
    constexpr size_t kBlocks = 4;
    constexpr size_t kRound = kBlocks * kBlock;
    if (size < 2 * kRound) {
        return sse2(state, input, output, size);
    }
    constexpr Jump kStride = jump(kRound);
    uint32_t states[kRound];
    first_states(state, states, kRound);
    __m256i lane[4 * kBlocks];
    for (size_t block = 0; block < kBlocks; ++block) {
        for (size_t v = 0; v < 4; ++v) {
            const uint32_t* at = states + block * kBlock + 4 * v;
            lane[4 * block + v] = _mm256_setr_epi32(int32_t(at[0]), int32_t(at[1]), int32_t(at[2]), int32_t(at[3]),
                                                    int32_t(at[16]), int32_t(at[17]), int32_t(at[18]),
                                                    int32_t(at[19]));
        }
    }
    const __m256i multiplier = _mm256_set1_epi32(int32_t(kStride.multiplier));
    const __m256i addend = _mm256_set1_epi32(int32_t(kStride.addend));
    size_t done = 0;
    // Unrolled in full, so the lanes stay in registers instead of going through the stack every round.
    for (; done + kRound <= size; done += kRound) {
#pragma GCC unroll 4
        for (size_t block = 0; block < kBlocks; ++block) {
            const __m256i* v = lane + 4 * block;
            const __m256i low = _mm256_packus_epi32(_mm256_srli_epi32(v[0], XDIAG_LOG_SCRAMBLE_SHIFT),
                                                    _mm256_srli_epi32(v[1], XDIAG_LOG_SCRAMBLE_SHIFT));
            const __m256i high = _mm256_packus_epi32(_mm256_srli_epi32(v[2], XDIAG_LOG_SCRAMBLE_SHIFT),
                                                     _mm256_srli_epi32(v[3], XDIAG_LOG_SCRAMBLE_SHIFT));
            const __m256i keys = _mm256_packus_epi16(low, high);
            const size_t at = done + block * kBlock;
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + at));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + at), _mm256_xor_si256(bytes, keys));
        }
#pragma GCC unroll 16
        for (__m256i& v : lane) {
            v = _mm256_add_epi32(_mm256_mullo_epi32(v, multiplier), addend);
        }
    }
    return sse2(uint32_t(_mm256_cvtsi256_si32(lane[0])), input + done, output + done, size - done);
}

} // namespace scrambler
} // namespace xdiag
