// The TRC1 container: the plain header is checked word by word, and the scrambled remainder is descrambled with
// the library's own scrambler so that reader and writer can never disagree on the keystream.
#include "log_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "byte_cursor.h"
#include "xdiag.h"

namespace xdiag_reader {

namespace {

// Gives the bytes as two-digit hex with single spaces between, so the bytes of "TRC1" read "54 52
// 43 31" and unprintable ones still show in the message.
std::string describeMagic(const uint8_t* data, size_t size)
{
    std::string shown;
    char hex[8];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", data[i]);
        shown += hex;
    }
    return shown;
}

} // namespace

// On failure exactly one diagnostic is added, and seed and plain keep what they held, though
// headerWords may already be partly overwritten.
bool readContainer(const uint8_t* data, size_t size, Container& container, std::vector<Diagnostic>& diagnostics)
{
    const size_t magicSize = std::strlen(XDIAG_LOG_MAGIC);
    ByteCursor cursor(data, size);
    const uint8_t* magic = nullptr;
    if (!cursor.readBytes(magicSize, magic)) {
        diagnostics.push_back({Diagnostic::Source::Log, uint64_t(size),
                               "the file is " + std::to_string(size) +
                                   " bytes long, too short for the TRC1 magic: not a log file"});
        return false;
    }
    if (std::memcmp(magic, XDIAG_LOG_MAGIC, magicSize) != 0) {
        diagnostics.push_back({Diagnostic::Source::Log, 0,
                               "bad magic " + describeMagic(magic, magicSize) +
                                   ", expected \"TRC1\": not a log file"});
        return false;
    }
    for (size_t i = 0; i < container.headerWords.size(); ++i) {
        // The word number counts from 1 behind the magic: a 30-byte file has 26 bytes left after
        // it, six whole words, so the message names word 7.
        if (!cursor.readU32(container.headerWords[i])) {
            diagnostics.push_back({Diagnostic::Source::Log, uint64_t(size),
                                   "the file ends inside header word " + std::to_string(i + 1) + " of 13 (" +
                                       std::to_string(size) + " of " + std::to_string(XDIAG_LOG_DATA_OFFSET) +
                                       " header bytes)"});
            return false;
        }
    }
    // headerWords starts behind the magic, so a file offset becomes an index by taking the magic
    // off first: offset 12 would be word 2.
    container.seed = container.headerWords[(XDIAG_LOG_SEED_OFFSET - magicSize) / 4];
    container.plain.assign(data + XDIAG_LOG_DATA_OFFSET, data + size);
    // The scrambler takes its state by address, so it works on a copy and container.seed keeps the
    // header's value.
    uint32_t state = container.seed;
    xdiag_trace_scramble(&state, container.plain.data(), container.plain.data(), container.plain.size());
    return true;
}

} // namespace xdiag_reader
