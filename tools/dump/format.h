// Presentation helpers shared by the printers: record kind names, escaped texts and payload fields in the forms
// the text and JSON outputs show them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_model.h"

namespace xdiag_dump {

// "message", "operation", ...; caller-chosen types as "0x" and four hex digits.
std::string kindName(uint16_t type);
// The same for a record: a caller's record of an anchor's or a name record's type is named by its type.
std::string kindName(const xdiag_reader::RecordFrame& frame);

// The little-endian 32-bit word at `at` of `bytes`, which holds four bytes from there.
uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at);

std::string hexWord(uint32_t value);
std::string hexBytes(const std::vector<uint8_t>& bytes);

// The text with quote, backslash and control characters escaped; other bytes as UTF-8.
std::string printable(const std::string& text);
// The same in double quotes.
std::string quoted(const std::string& text);

// Text of a 0x61 field: the bytes before its first NUL; `cut` when it has none.
std::string fieldText(const xdiag_reader::Field& field, bool& cut);

// A field for the text output: "text", id 7, pair 0x.. 0x.., or the caller's type with its bytes in hex.
std::string fieldToText(const xdiag_reader::Field& field);
// A field for the JSON outputs.
nlohmann::ordered_json fieldToJson(const xdiag_reader::Field& field);

// The same, appended to `out`: the text output and --grep print every record into one buffer.
void appendHexWord(std::string& out, uint32_t value);
void appendHexBytes(std::string& out, const uint8_t* bytes, size_t length);
void appendPrintable(std::string& out, const char* text, size_t length);
void appendQuoted(std::string& out, const char* text, size_t length);
inline void appendQuoted(std::string& out, const std::string& text) { appendQuoted(out, text.data(), text.size()); }
void appendField(std::string& out, const xdiag_reader::Field& field);
void appendDecimal(std::string& out, uint64_t value);
void appendDecimal(std::string& out, int64_t value);

// A variable's number is its whole value for ids and the C types; a value of the caller's type shows its bytes
// behind the number.
bool numberIsWholeValue(uint16_t type);

// Seconds as the text output shows them.
std::string secondsText(double seconds);

} // namespace xdiag_dump
