// A protocol-buffers reader for tests: splits a message into its fields without a schema, so a test states the
// field numbers it expects and decodes nested messages by hand. Strict: a message with a truncated or malformed
// field decodes to nothing, which a test sees as a failure.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xdiag_test {

struct ProtoField {
    uint32_t number = 0;
    uint32_t wireType = 0;  // 0 varint, 1 fixed 64-bit, 2 length-delimited, 5 fixed 32-bit
    uint64_t value = 0;     // varint and fixed values
    std::string_view bytes; // length-delimited
    size_t size = 0;        // bytes the field takes on the wire, tag included
};

class ProtoMessage {
public:
    static std::optional<ProtoMessage> parse(std::string_view data)
    {
        ProtoMessage message;
        size_t at = 0;
        while (at < data.size()) {
            const size_t start = at;
            uint64_t tag = 0;
            if (!varint(data, at, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) {
                return std::nullopt;
            }
            ProtoField field;
            field.number = uint32_t(tag >> 3);
            field.wireType = uint32_t(tag & 7);
            switch (field.wireType) {
            case 0:
                if (!varint(data, at, field.value)) {
                    return std::nullopt;
                }
                break;
            case 1:
            case 5: {
                const size_t width = field.wireType == 1 ? 8 : 4;
                if (data.size() - at < width) {
                    return std::nullopt;
                }
                for (size_t i = 0; i < width; ++i) {
                    field.value |= uint64_t(uint8_t(data[at + i])) << (8 * i);
                }
                at += width;
                break;
            }
            case 2: {
                uint64_t length = 0;
                if (!varint(data, at, length) || length > data.size() - at) {
                    return std::nullopt;
                }
                field.bytes = data.substr(at, size_t(length));
                at += size_t(length);
                break;
            }
            default:
                return std::nullopt;
            }
            field.size = at - start;
            message.fields_.push_back(field);
        }
        return message;
    }

    const std::vector<ProtoField>& fields() const { return fields_; }

    std::vector<const ProtoField*> all(uint32_t number) const
    {
        std::vector<const ProtoField*> found;
        for (const ProtoField& field : fields_) {
            if (field.number == number) {
                found.push_back(&field);
            }
        }
        return found;
    }
    const ProtoField* find(uint32_t number) const
    {
        const auto found = all(number);
        return found.empty() ? nullptr : found.back();
    }
    bool has(uint32_t number) const { return find(number) != nullptr; }
    uint64_t number(uint32_t field, uint64_t otherwise = 0) const
    {
        const ProtoField* found = find(field);
        return found != nullptr ? found->value : otherwise;
    }
    std::string text(uint32_t field) const
    {
        const ProtoField* found = find(field);
        return found != nullptr ? std::string(found->bytes) : std::string();
    }
    // The nested message in the field; an empty message when the field is absent or does not parse.
    ProtoMessage message(uint32_t field) const
    {
        const ProtoField* found = find(field);
        if (found == nullptr) {
            return {};
        }
        auto nested = parse(found->bytes);
        return nested ? *nested : ProtoMessage{};
    }
    std::vector<ProtoMessage> messages(uint32_t field) const
    {
        std::vector<ProtoMessage> nested;
        for (const ProtoField* found : all(field)) {
            auto parsed = parse(found->bytes);
            nested.push_back(parsed ? *parsed : ProtoMessage{});
        }
        return nested;
    }

private:
    static bool varint(std::string_view data, size_t& at, uint64_t& value)
    {
        value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (at >= data.size()) {
                return false;
            }
            const uint8_t byte = uint8_t(data[at++]);
            value |= uint64_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }

    std::vector<ProtoField> fields_;
};

} // namespace xdiag_test
