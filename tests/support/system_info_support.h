// Test helper: the system-information document and its pieces read back through a real JSON parser, members
// kept in document order.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_objects.h"
#include "xdiag.h"

namespace xdiag_test {

using Json = nlohmann::ordered_json;

// The text parsed; a test failure, and a null value, when it is not valid JSON.
inline Json parse_json(const std::string& text)
{
    Json value = Json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not valid JSON: " << text.substr(0, 400);
    return value;
}

// The document as xdiag_trace_getSystemInfoJSON appends it.
inline std::string system_info_text()
{
    ByteVector vector;
    EXPECT_GE(xdiag_trace_getSystemInfoJSON(vector.get()), 0);
    return vector.text();
}

inline Json system_info() { return parse_json(system_info_text()); }

// The member names of an object in document order.
inline std::vector<std::string> member_names(const Json& object)
{
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) {
        names.push_back(it.key());
    }
    return names;
}

} // namespace xdiag_test
