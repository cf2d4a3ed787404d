// The record the floor benchmarks and the buffer lock's candidates write: a 16-byte header and a 20-byte payload
// into one 4 MiB ring, so that every design pays for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench::ring_record {

constexpr size_t kRingSize = 4u << 20;
constexpr size_t kRecordSize = 36;

alignas(64) inline uint8_t ring[kRingSize + 64];
inline constexpr char kPayload[21] = "frame 0042 ready....";

// Writes the record at `cursor`, taken modulo the ring's size.
inline void write(size_t cursor, uint64_t now, uint32_t thread) noexcept
{
    uint8_t* at = ring + (cursor & (kRingSize - 1));
    const uint32_t header[4] = {(0xb0u << 16) | 32u, uint32_t(now), thread, 1u};
    std::memcpy(at, header, sizeof header);
    std::memcpy(at + sizeof header, kPayload, 20);
}

} // namespace bench::ring_record
