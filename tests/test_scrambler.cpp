// The scrambler's kernels against the byte-serial definition of the keystream: every kernel (not only the one this
// processor picks) on every length up to a few vector rounds and on large ones, from many states, at every
// alignment, in place and not; and the exported call, which carries its state across pieces of any size.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/scrambler.h"
#include "xdiag.h"

namespace {

// The format's definition, spelled out apart from the library's code.
uint32_t reference(uint32_t state, const uint8_t* input, uint8_t* output, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        output[i] = uint8_t(input[i] ^ (state >> 24));
        state = state * 1664525u + 1013904223u;
    }
    return state;
}

struct NamedKernel {
    const char* name;
    xdiag::scrambler::Kernel kernel;
    bool runsHere;
};

std::vector<NamedKernel> kernels()
{
    __builtin_cpu_init();
    return {{"serial", xdiag::scrambler::serial, true},
            {"lanes", xdiag::scrambler::lanes, true},
            {"sse2", xdiag::scrambler::sse2, __builtin_cpu_supports("sse2") != 0},
            {"avx2", xdiag::scrambler::avx2, __builtin_cpu_supports("avx2") != 0}};
}

std::vector<size_t> lengths()
{
    std::vector<size_t> result;
    for (size_t n = 0; n <= 700; ++n) {
        result.push_back(n);
    }
    for (int n : {1023, 1024, 1025, 4096 + 13, 65536 + 7, 1 << 20}) {
        result.push_back(size_t(n));
    }
    return result;
}

const uint32_t kStates[] = {0u, 1u, 0x12345678u, 0x80000000u, 0xffffffffu, 0xdeadbeefu};

TEST(ScramblerKernels, EveryKernelGivesTheSerialBytesAndState)
{
    std::mt19937 random(7);
    for (const NamedKernel& k : kernels()) {
        if (!k.runsHere) {
            continue;
        }
        for (size_t size : lengths()) {
            std::vector<uint8_t> input(size + 3), expected(size + 3), output(size + 3);
            for (uint8_t& byte : input) {
                byte = uint8_t(random());
            }
            for (uint32_t state : kStates) {
                const size_t at = (size + state) % 4; // unaligned starts too
                const uint32_t want = reference(state, input.data() + at, expected.data() + at, size);
                std::fill(output.begin(), output.end(), 0);
                const uint32_t got = k.kernel(state, input.data() + at, output.data() + at, size);
                ASSERT_EQ(got, want) << k.name << ", " << size << " bytes from " << state;
                ASSERT_EQ(0, std::memcmp(output.data() + at, expected.data() + at, size))
                    << k.name << ", " << size << " bytes from " << state;
            }
        }
    }
}

TEST(ScramblerKernels, InPlaceAtEveryAlignment)
{
    std::mt19937 random(11);
    for (const NamedKernel& k : kernels()) {
        if (!k.runsHere) {
            continue;
        }
        for (size_t size : {size_t(0), size_t(31), size_t(64), size_t(129), size_t(1000), size_t(5000)}) {
            for (size_t offset = 0; offset < 8; ++offset) {
                std::vector<uint8_t> bytes(size + 8), expected(size + 8);
                for (uint8_t& byte : bytes) {
                    byte = uint8_t(random());
                }
                const uint32_t state = uint32_t(random());
                const uint32_t want = reference(state, bytes.data() + offset, expected.data() + offset, size);
                const uint32_t got = k.kernel(state, bytes.data() + offset, bytes.data() + offset, size);
                EXPECT_EQ(got, want) << k.name << " at offset " << offset;
                EXPECT_EQ(0, std::memcmp(bytes.data() + offset, expected.data() + offset, size))
                    << k.name << ", " << size << " bytes at offset " << offset;
            }
        }
    }
}

// The exported call, whichever kernel it picked: pieces of random sizes, most long enough for the vector kernels,
// with the state carried over give the one-shot bytes, and scrambling twice from the same state restores the input.
TEST(ScramblerDispatch, PiecesWithTheStateCarriedEqualOneCall)
{
    std::mt19937 random(3);
    std::vector<uint8_t> input(200000);
    for (uint8_t& byte : input) {
        byte = uint8_t(random());
    }
    std::vector<uint8_t> expected(input.size());
    const uint32_t want = reference(0x2468ace0u, input.data(), expected.data(), input.size());

    std::vector<uint8_t> pieces(input.size());
    uint32_t state = 0x2468ace0u;
    for (size_t done = 0; done < input.size();) {
        const size_t piece = std::min<size_t>(input.size() - done, random() % 3000);
        xdiag_trace_scramble(&state, input.data() + done, pieces.data() + done, piece);
        done += piece;
    }
    EXPECT_EQ(state, want);
    EXPECT_EQ(pieces, expected);

    state = 0x2468ace0u;
    xdiag_trace_scramble(&state, pieces.data(), pieces.data(), pieces.size());
    EXPECT_EQ(pieces, input);
}

} // namespace
