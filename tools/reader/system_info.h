// The system-information block (tag, length, JSON text, NUL, zero fill) and the document inside it. The document
// is never escaped by its writer, so the reader treats invalid JSON as a damaged file, not as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_cursor.h"
#include "log_model.h"

namespace xdiag_reader {

// True when the next word at the cursor is the block tag; the cursor does not move.
bool startsWithBlock(const ByteCursor& cursor);

// Reads one block at the cursor and fills `info` from its document. False when the block's length runs past the
// input: the cursor is then left where it was, since nothing behind the block can be found.
bool readSystemInfoBlock(ByteCursor& cursor, SystemInfo& info, std::vector<Diagnostic>& diagnostics,
                         Diagnostic::Source source);

// Fills `info` from a document's JSON text that starts at `textOffset` of the input named by `source`.
void parseSystemInfo(const std::string& text, uint64_t textOffset, SystemInfo& info,
                     std::vector<Diagnostic>& diagnostics, Diagnostic::Source source);

// A channel key of the document with its '/' restored ("comm_http_tcp" -> "comm/http/tcp").
std::string channelNameFromKey(const std::string& key);

} // namespace xdiag_reader
