// The log scrambler over 4 MiB, against the byte-serial loop that defines the keystream, and each of its kernels
// on its own (compiled into this binary as well), whatever the processor would pick.
#include <vector>

#include "bench_support.h"
#include "log/scrambler.h"

namespace {

// Measures throughput of XOR-scrambling one 4 MiB buffer in place, with the buffer allocated
// outside the timed loop. Each benchmark carries the generator state from one iteration into the
// next, so successive passes continue one keystream. The serial loop and the library call update
// that state through a pointer, while a kernel takes it by value and returns the new one.
constexpr size_t kSize = 4u << 20;

// Each step needs the state left by the previous one, modulo 2^32, so bytes come strictly in
// order; size 0 leaves the state unchanged.
void serial_scramble(uint32_t* state, const uint8_t* input, uint8_t* output, size_t size) noexcept
{
    // A local copy, because byte writes to output could alias *state and force a reload for every
    // byte.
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
        // Makes the compiler treat the buffer as observed, so the stores cannot be dropped.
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

void kernel_benchmark(benchmark::State& state, xdiag::scrambler::Kernel kernel, bool runsHere)
{
    // Must come before the first kernel call, which could otherwise execute an instruction the
    // processor does not have.
    if (!runsHere) {
        state.SkipWithError("the processor lacks this unit");
        return;
    }
    std::vector<uint8_t> bytes(kSize, 0x5a);
    uint32_t s = 0x12345678;
    for (auto _ : state) {
        s = kernel(s, bytes.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_scrambler_Lanes(benchmark::State& state) { kernel_benchmark(state, xdiag::scrambler::lanes, true); }
void BM_scrambler_Sse2(benchmark::State& state)
{
    __builtin_cpu_init();
    kernel_benchmark(state, xdiag::scrambler::sse2, __builtin_cpu_supports("sse2"));
}
void BM_scrambler_Avx2(benchmark::State& state)
{
    __builtin_cpu_init();
    // The builtin returns an int; any nonzero value becomes true for runsHere.
    kernel_benchmark(state, xdiag::scrambler::avx2, __builtin_cpu_supports("avx2"));
}
BENCHMARK(BM_scrambler_Lanes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scrambler_Sse2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scrambler_Avx2)->Unit(benchmark::kMicrosecond);

} // namespace
