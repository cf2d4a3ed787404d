// The log scrambler over 4 MiB, against the byte-serial loop that defines the keystream.
#include <vector>

#include "bench_support.h"

namespace {

constexpr size_t kSize = 4u << 20;

void serial_scramble(uint32_t* state, const uint8_t* input, uint8_t* output, size_t size) noexcept
{
    uint32_t s = *state;
    for (size_t i = 0; i < size; ++i) {
        output[i] = uint8_t(input[i] ^ uint8_t(s >> XDIAG_LOG_SCRAMBLE_SHIFT));
        s = s * XDIAG_LOG_SCRAMBLE_MULTIPLIER + XDIAG_LOG_SCRAMBLE_ADDEND;
    }
    *state = s;
}

void BM_scrambler_Serial(benchmark::State& state)
{
    std::vector<uint8_t> bytes(kSize, 0x5a);
    uint32_t s = 0x12345678;
    for (auto _ : state) {
        serial_scramble(&s, bytes.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_scrambler_Serial)->Unit(benchmark::kMicrosecond);

void BM_xdiag_Scramble4MiB(benchmark::State& state)
{
    std::vector<uint8_t> bytes(kSize, 0x5a);
    uint32_t s = 0x12345678;
    for (auto _ : state) {
        xdiag_trace_scramble(&s, bytes.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_xdiag_Scramble4MiB)->Unit(benchmark::kMicrosecond);

} // namespace
