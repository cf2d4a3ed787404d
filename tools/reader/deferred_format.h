// Deferred messages (type 0xa3) and named spans (0xa5, 0xa6), the records of xdiag.hpp. A message carries its
// format and call site and its arguments as typed fields; the reader checks the format against the arguments with
// the rules the header applies at compile time and formats it as {fmt} would. A record that does not fit the
// layout, or whose format does not fit its arguments, has no decoded form here: the outputs show it raw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_model.h"
#include "log_stream.h"

namespace xdiag_reader {

struct Pointer {
    uint64_t address = 0;
};

// One argument as recorded: the C++ type it came from is known by its field type and length.
using ArgumentValue = std::variant<int64_t, uint64_t, float, double, bool, char, Pointer, std::string>;

struct DeferredMessage {
    std::string format;
    std::string site; // "file:line"
    std::vector<ArgumentValue> arguments;
    std::string text; // the format applied to the arguments
};

// The message of a deferred record; none for records of other types or that do not fit.
std::optional<DeferredMessage> deferredMessage(const Record& record);
// Applies a format to arguments; none when the format does not fit them.
std::optional<std::string> formatDeferred(const std::string& format, const std::vector<ArgumentValue>& arguments);

// {"type": "int", "value": -3}, with "text" for texts, "double" and "float" for floating values and so on.
nlohmann::ordered_json argumentJson(const ArgumentValue& value);
nlohmann::ordered_json argumentsJson(const std::vector<ArgumentValue>& arguments);

struct NamedSpan {
    bool opens = false;
    uint64_t identity = 0;
    std::string name;
};

// A span record's content, from its framing alone; none for other records and for a span record whose fixed part
// is not an identity and a name with its NUL.
std::optional<NamedSpan> namedSpanOf(const RecordView& view);
std::optional<NamedSpan> namedSpanOf(const Record& record);

} // namespace xdiag_reader
