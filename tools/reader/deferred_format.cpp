// Formatting is {fmt}'s own, so the reader's output is what {fmt} gives for the same arguments; what the reader adds
// is the check in front of it, the one the header compiles in, which also bounds widths and precisions so that a
// damaged or hostile record cannot make the reader build a huge text.
#include "deferred_format.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <fmt/args.h>
#include <fmt/format.h>

#include "text_encoding.h"
#include "xdiag.hpp"

namespace xdiag_reader {

namespace {

using xdiag::detail::Arg;

// Little-endian: byte i lands in bits 8*i and up, so {0x34, 0x12} gives 0x1234. Callers pass at
// most 8 bytes, as a shift by 64 or more would be undefined.
uint64_t unsignedOf(const std::vector<uint8_t>& data)
{
    uint64_t value = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        value |= uint64_t(data[i]) << (8 * i);
    }
    return value;
}

bool integerLength(size_t length) { return length == 1 || length == 2 || length == 4 || length == 8; }

// The argument a field holds, and its kind for the check; none for a field no C++ argument gives.
std::optional<ArgumentValue> argumentOf(const Field& field, Arg& kind)
{
    const size_t length = field.data.size();
    switch (field.type) {
    case XDIAG_FIELD_SIGNED:
        if (!integerLength(length)) {
            return std::nullopt;
        }
        kind = Arg::Signed;
        {
            // Sign-extends a narrow value: the shift left puts the field's top bit at bit 63 and
            // the signed shift right copies it down. One byte 0xfd is shifted by 56 each way and
            // gives -3. The length check above rules out an empty field, whose shift of 64 would
            // be undefined.
            const unsigned shift = unsigned(64 - 8 * length);
            return ArgumentValue(int64_t(unsignedOf(field.data) << shift) >> shift);
        }
    case XDIAG_FIELD_UNSIGNED:
        if (!integerLength(length)) {
            return std::nullopt;
        }
        kind = Arg::Unsigned;
        return ArgumentValue(unsignedOf(field.data));
    case XDIAG_FIELD_FLOAT:
        kind = Arg::Float;
        // The length alone tells float from double. A float stays a float, because {fmt} prints
        // the shortest text for the type it is given: 0.1f as 0.1, but the same value widened to
        // double as 0.10000000149011612.
        if (length == 4) {
            float value = 0;
            std::memcpy(&value, field.data.data(), 4);
            return ArgumentValue(value);
        }
        if (length == 8) {
            double value = 0;
            std::memcpy(&value, field.data.data(), 8);
            return ArgumentValue(value);
        }
        return std::nullopt;
    case XDIAG_FIELD_BOOL:
        // Only the bytes 0 and 1 count as a bool; any other value gives no argument, and the whole
        // message is then left undecoded.
        if (length != 1 || field.data[0] > 1) {
            return std::nullopt;
        }
        kind = Arg::Bool;
        return ArgumentValue(field.data[0] != 0);
    case XDIAG_FIELD_CHAR:
        if (length != 1) {
            return std::nullopt;
        }
        kind = Arg::Char;
        return ArgumentValue(char(field.data[0]));
    case XDIAG_FIELD_POINTER:
        if (length != 4 && length != 8) {
            return std::nullopt;
        }
        kind = Arg::Pointer;
        return ArgumentValue(Pointer{unsignedOf(field.data)});
    case XDIAG_FIELD_TEXT: {
        kind = Arg::Text;
        // The text stops at its first NUL, so "ab", NUL, "cd" gives "ab". Without a NUL, find
        // returns the end and all the bytes are the text.
        const auto nul = std::find(field.data.begin(), field.data.end(), uint8_t(0));
        return ArgumentValue(std::string(field.data.begin(), nul));
    }
    default:
        return std::nullopt;
    }
}

Arg kindOf(const ArgumentValue& value)
{
    // Indexed by the variant's index(), so the entries must stay in the order of ArgumentValue's
    // alternatives. float and double are separate alternatives but share Arg::Float.
    static constexpr Arg kinds[] = {Arg::Signed, Arg::Unsigned, Arg::Float, Arg::Float,
                                    Arg::Bool,   Arg::Char,     Arg::Pointer, Arg::Text};
    return kinds[value.index()];
}

// Visitor that moves one variant value into {fmt}'s argument store. The overloads for Pointer and
// std::string win over the template, which takes the plain arithmetic types.
struct PushArgument {
    fmt::dynamic_format_arg_store<fmt::format_context>& store;

    void operator()(const Pointer& pointer) const
    {
        // {fmt} formats void pointers but no other object pointers, and knows nothing of Pointer,
        // so the address goes in as a const void*. It is only printed, never followed.
        store.push_back(reinterpret_cast<const void*>(uintptr_t(pointer.address)));
    }
    void operator()(const std::string& text) const { store.push_back(text); }
    template <typename T>
    void operator()(const T& value) const
    {
        store.push_back(value);
    }
};

struct ArgumentToJson {
    nlohmann::ordered_json operator()(int64_t value) const { return {{"type", "int"}, {"value", value}}; }
    nlohmann::ordered_json operator()(uint64_t value) const { return {{"type", "unsigned"}, {"value", value}}; }
    nlohmann::ordered_json operator()(float value) const { return {{"type", "float"}, {"value", value}}; }
    nlohmann::ordered_json operator()(double value) const { return {{"type", "double"}, {"value", value}}; }
    nlohmann::ordered_json operator()(bool value) const { return {{"type", "bool"}, {"value", value}}; }
    nlohmann::ordered_json operator()(char value) const
    {
        // Written as a number from 0 to 255; going through unsigned char keeps byte 0xe9 at 233
        // where a signed char would give -23.
        return {{"type", "char"}, {"value", int(static_cast<unsigned char>(value))}};
    }
    nlohmann::ordered_json operator()(const Pointer& pointer) const
    {
        return {{"type", "pointer"}, {"value", fmt::format("{:#x}", pointer.address)}};
    }
    nlohmann::ordered_json operator()(const std::string& text) const
    {
        // A recorded text may hold any bytes, while the JSON library by default throws on dumping
        // a string that is not valid UTF-8.
        return {{"type", "text"}, {"value", toUtf8(text)}};
    }
};

// The texts of a NUL-ended run: the bytes up to each NUL; false when the bytes do not end with the last NUL.
bool splitTexts(const std::vector<uint8_t>& bytes, size_t from, std::string& first, std::string& second)
{
    const auto begin = bytes.begin() + std::ptrdiff_t(from);
    const auto nul = std::find(begin, bytes.end(), uint8_t(0));
    if (nul == bytes.end()) {
        return false;
    }
    const auto end = std::find(nul + 1, bytes.end(), uint8_t(0));
    // The second NUL must be the very last byte: "a", NUL, "b", NUL splits into "a" and "b", while
    // a missing last NUL or a byte behind it fails. The outputs are assigned only after this
    // check, so a failure leaves them as they were.
    if (end == bytes.end() || end + 1 != bytes.end()) {
        return false;
    }
    first.assign(begin, nul);
    second.assign(nul + 1, end);
    return true;
}

std::optional<NamedSpan> spanOf(uint16_t type, bool flagged, const uint8_t* fixed, size_t length)
{
    // Nine bytes are the least that fit: eight of identity and the NUL of an empty name. The
    // length is tested before the last byte is read, so an empty fixed part is never indexed.
    if ((type != XDIAG_RECORD_SPAN_OPEN && type != XDIAG_RECORD_SPAN_CLOSE) || flagged || length < 9 ||
        fixed[length - 1] != 0) {
        return std::nullopt;
    }
    NamedSpan span;
    span.opens = type == XDIAG_RECORD_SPAN_OPEN;
    for (size_t i = 0; i < 8; ++i) {
        span.identity |= uint64_t(fixed[i]) << (8 * i);
    }
    const auto* name = reinterpret_cast<const char*>(fixed + 8);
    // The last byte is known to be NUL, so strlen stops inside the fixed part. An earlier NUL ends
    // the name there.
    span.name.assign(name, std::strlen(name));
    return span;
}

} // namespace

std::optional<std::string> formatDeferred(const std::string& format, const std::vector<ArgumentValue>& arguments)
{
    std::vector<Arg> kinds;
    for (const ArgumentValue& argument : arguments) {
        kinds.push_back(kindOf(argument));
    }
    // The kinds stand in the order of the arguments, as the check matches them by position. It
    // must come before vformat, since it is what limits the widths and precisions a recorded
    // format can ask for.
    if (xdiag::detail::check_format(format.data(), format.size(), kinds.data(), kinds.size()) !=
        xdiag::detail::FormatError::None) {
        return std::nullopt;
    }
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    for (const ArgumentValue& argument : arguments) {
        std::visit(PushArgument{store}, argument);
    }
    // vformat reports errors by throwing; whatever still goes wrong behind the check becomes "no
    // text" here, so one record cannot end the run.
    try {
        return fmt::vformat(format, store);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<DeferredMessage> deferredMessage(const Record& record)
{
    const auto* raw = std::get_if<Raw>(&record.payload);
    // Only a flagged record with a raw payload is taken: its bytes hold the format and the site,
    // its fields the arguments.
    if (record.type != XDIAG_RECORD_DEFERRED || raw == nullptr || !record.flagged) {
        return std::nullopt;
    }
    DeferredMessage message;
    if (!splitTexts(rawBytes(*raw), 0, message.format, message.site)) {
        return std::nullopt;
    }
    for (const Field& field : raw->fields) {
        // argumentOf wants a place for the kind, but it is not used here: formatDeferred works the
        // kinds out again from the values.
        Arg kind = Arg::Unsupported;
        std::optional<ArgumentValue> value = argumentOf(field, kind);
        if (!value) {
            // One unreadable field drops the whole message; leaving just that argument out would
            // shift the later ones onto the wrong placeholders.
            return std::nullopt;
        }
        message.arguments.push_back(std::move(*value));
    }
    std::optional<std::string> text = formatDeferred(message.format, message.arguments);
    if (!text) {
        return std::nullopt;
    }
    message.text = std::move(*text);
    return message;
}

nlohmann::ordered_json argumentJson(const ArgumentValue& value)
{
    return std::visit(ArgumentToJson{}, value);
}

nlohmann::ordered_json argumentsJson(const std::vector<ArgumentValue>& arguments)
{
    // Made an array explicitly, because a default-constructed value is null and a message without
    // arguments must give [].
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ArgumentValue& argument : arguments) {
        out.push_back(argumentJson(argument));
    }
    return out;
}

std::optional<NamedSpan> namedSpanOf(const RecordView& view)
{
    return spanOf(view.type, view.flagged, view.fixed, view.fixedLength);
}

std::optional<NamedSpan> namedSpanOf(const Record& record)
{
    const auto* raw = std::get_if<Raw>(&record.payload);
    // Checked before the bytes are copied out: every raw record of the text output and of --grep comes here.
    if (raw == nullptr || (record.type != XDIAG_RECORD_SPAN_OPEN && record.type != XDIAG_RECORD_SPAN_CLOSE)) {
        return std::nullopt;
    }
    // The copy must live until spanOf returns; the span holds its own copy of the name, so nothing
    // points into it afterwards.
    const std::vector<uint8_t> bytes = rawBytes(*raw);
    return spanOf(record.type, record.flagged, bytes.data(), bytes.size());
}

} // namespace xdiag_reader
