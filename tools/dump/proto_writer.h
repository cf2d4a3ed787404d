// A small protocol-buffers encoder for the exports: varints, fixed 64-bit values and length-delimited fields.
// Nested messages are opened and closed in place; closing one writes its length in front of it, moving the body
// when the length needs more than the one byte kept for it, so a message costs no more than a minimal encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xdiag_dump {

class ProtoWriter {
public:
    void varint(uint32_t field, uint64_t value);
    // int64 fields: a negative value takes ten bytes, as the wire format defines.
    void int64(uint32_t field, int64_t value) { varint(field, uint64_t(value)); }
    void boolean(uint32_t field, bool value) { varint(field, value ? 1 : 0); }
    void float64(uint32_t field, double value);
    void bytes(uint32_t field, std::string_view value);

    // Opens a nested message; every open message is closed by end(), innermost first.
    void begin(uint32_t field);
    void end();

    const std::string& data() const { return buffer_; }
    size_t size() const { return buffer_.size(); }
    bool closed() const { return open_.empty(); }
    void clear();

    static size_t varintSize(uint64_t value);

private:
    void tag(uint32_t field, uint32_t wireType);
    void rawVarint(uint64_t value);

    std::string buffer_;
    std::vector<size_t> open_; // where the length byte of each open message sits
};

} // namespace xdiag_dump
