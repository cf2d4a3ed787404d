// The payload field list that message, operation, variable and network-data records carry behind their fixed
// part: the size a list will take, worked out before the lock, and the one writer that lays it down. Sizes are
// summed in 32 bits and saturate just above the 16-bit limit, so an oversize list stays oversize however many
// fields it has, and emit_record refuses it.
#pragma once

#include <cstdint>
#include <cstring>

#include "xdiag.h"

namespace xdiag {

// Any list size above the 16-bit field-area size; emit_record refuses it.
constexpr uint32_t kOversizeFieldList = 0x10000u;

// Bytes one field takes: its word and its data rounded up to a multiple of 4.
constexpr uint32_t field_size(uint32_t length) noexcept
{
    return length > 0xffffu ? kOversizeFieldList : 4u + ((length + 3u) & ~3u);
}

// The size of a list as it will be written: the terminator, plus every field added.
class FieldListSize {
public:
    void add(uint32_t length) noexcept
    {
        bytes_ += field_size(length);
        if (bytes_ > kOversizeFieldList) {
            bytes_ = kOversizeFieldList;
        }
    }
    // A caller's field of the terminator's type would end the list there for every reader; the record is refused
    // as an oversize one is.
    void add(uint32_t length, uint32_t type) noexcept
    {
        if (type == XDIAG_FIELD_END) {
            bytes_ = kOversizeFieldList;
            return;
        }
        add(length);
    }
    uint32_t bytes() const noexcept { return bytes_; }
    bool oversize() const noexcept { return bytes_ > 0xffffu; }

private:
    uint32_t bytes_ = 4;
};

// Writes fields at the 4-byte boundary the reservation left behind the fixed part. The room was sized by
// FieldListSize from the same lengths, so the writer never checks it.
class FieldWriter {
public:
    explicit FieldWriter(uint8_t* at) noexcept : at_(at) {}

    // A field of `length` bytes whose first `copied` come from data and the rest are zero, then the zero fill.
    // Null data stands for zero bytes, so a descriptor without data never makes the writer read an address.
    void add(uint32_t type, uint32_t length, const void* data, uint32_t copied) noexcept
    {
        const uint32_t word = (type << 16) | (length & 0xffffu);
        std::memcpy(at_, &word, sizeof word);
        at_ += 4;
        if (data == nullptr) {
            copied = 0;
        }
        if (copied != 0) {
            std::memcpy(at_, data, copied);
        }
        const uint32_t padded = (length + 3u) & ~3u;
        std::memset(at_ + copied, 0, padded - copied);
        at_ += padded;
    }
    void add(uint32_t type, uint32_t length, const void* data) noexcept { add(type, length, data, length); }
    void add(const xdiag_trace_field& field) noexcept { add(field.type, field.length, field.data); }

    void end() noexcept
    {
        const uint32_t word = XDIAG_FIELD_TERMINATOR;
        std::memcpy(at_, &word, sizeof word);
        at_ += 4;
    }

private:
    uint8_t* at_;
};

} // namespace xdiag
