// Buffer-part walker for the fuzz targets; see stream_check.h.
#include "stream_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log_reader.h"
#include "xdiag.h"

namespace xdiag_fuzz {
namespace {

// Copies through memcpy because a byte pointer carries no promise of 32-bit alignment. The value
// comes out in the host's byte order, so it matches the little-endian stream on a little-endian
// host.
uint32_t load32(const uint8_t* at)
{
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A count of 0 gives true without reading a byte, which is the case for data that already ends on
// a 4-byte boundary.
bool zero(const uint8_t* at, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (at[i] != 0) {
            return false;
        }
    }
    return true;
}

// The result is false in every case, so a check can report and leave in one return statement; a
// null problem drops only the text.
bool problem_at(std::string* problem, size_t offset, const char* what)
{
    if (problem != nullptr) {
        *problem = std::string(what) + " at offset " + std::to_string(offset);
    }
    return false;
}

} // namespace

void fail(const std::string& message)
{
    std::fprintf(stderr, "xdiag fuzz check failed: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// The walk keeps `at` a multiple of 4 and no greater than size, so with size itself a multiple of
// 4 the word at `at` can be read whenever at < size, and size - at cannot wrap. After a failure
// the summary holds only what was gathered up to that point.
bool check_part(const uint8_t* data, size_t size, PartSummary& summary, std::string* problem)
{
    summary = PartSummary{};
    if (size % 4 != 0) {
        return problem_at(problem, size, "part size not a multiple of 4");
    }
    if (size < 16 || load32(data) != XDIAG_TIMESYNC_WORD) {
        return problem_at(problem, 0, "part does not open with a time-sync record");
    }
    uint32_t sequence = 0;
    uint64_t high = 0;
    size_t at = 0;
    while (at < size) {
        const uint32_t word = load32(data + at);
        const bool sync = word == XDIAG_TIMESYNC_WORD;
        if (sync && size - at < 16) {
            return problem_at(problem, at, "time-sync record runs past the part");
        }
        // The upper half must change before the time is put together, so that a time-sync record
        // is judged by its own full time. With upper half 2 and lower half 5 the time is
        // 0x200000005.
        if (sync) {
            high = uint64_t(load32(data + at + 8)) << 32;
        }
        // A lone last word has no time word behind it; skipping it here avoids a read past the
        // part, and the size checks below then reject it.
        if (size - at >= 8) {
            const uint64_t time = high | load32(data + at + 4);
            if (at == 0) {
                // Equal times pass; only a step backwards is a fault.
                summary.firstTime = time;
            } else if (time < summary.lastTime) {
                return problem_at(problem, at, "record earlier than the record before it");
            }
            summary.lastTime = time;
        }
        if (sync) {
            // A time-sync record takes no number itself. If the part opens with 7 and three
            // records follow, the next time-sync record must carry 10.
            const uint32_t number = load32(data + at + 12);
            if (at == 0) {
                summary.firstSequence = number;
            } else if (number != sequence) {
                return problem_at(problem, at, "time-sync sequence number does not follow the records before it");
            }
            sequence = number;
            at += 16;
            continue;
        }
        const uint32_t type = word >> 16;
        const uint32_t recordSize = word & XDIAG_RECORD_SIZE_MASK;
        if (type == XDIAG_RECORD_TIMESYNC) {
            return problem_at(problem, at, "record of the time-sync type with another size");
        }
        if (recordSize < 12) {
            return problem_at(problem, at, "size word below the header's 12 bytes");
        }
        if (size - at < 4 + size_t(recordSize)) {
            return problem_at(problem, at, "fixed part runs past the part");
        }
        // The size word leaves out its own 4 bytes. A 5-byte fixed part gives size 17, so it ends
        // at at + 21 and is padded to at + 24, with three bytes that must be zero.
        const size_t fixedEnd = at + 4 + recordSize;
        const size_t padded = (fixedEnd + 3) & ~size_t(3);
        if (padded > size || !zero(data + fixedEnd, padded - fixedEnd)) {
            return problem_at(problem, fixedEnd, "zero fill behind the fixed part");
        }
        at = padded;
        if ((word & XDIAG_FIELD_FLAG) != 0) {
            for (;;) {
                if (size - at < 4) {
                    return problem_at(problem, at, "field list without terminator");
                }
                const uint32_t field = load32(data + at);
                at += 4;
                // This test has to come before the type test below, since the terminator is itself
                // a field of type 0xf0, with length 0.
                if (field == XDIAG_FIELD_TERMINATOR) {
                    break;
                }
                const size_t length = field & 0xffffu;
                if ((field >> 16) == XDIAG_FIELD_END) {
                    return problem_at(problem, at - 4, "field of the terminator's type with a length");
                }
                const size_t fieldPadded = (length + 3) & ~size_t(3);
                if (size - at < fieldPadded) {
                    return problem_at(problem, at - 4, "field runs past the part");
                }
                if (!zero(data + at + length, fieldPadded - length)) {
                    return problem_at(problem, at + length, "zero fill behind a field");
                }
                at += fieldPadded;
            }
        }
        ++summary.records;
        ++sequence;
    }
    summary.nextSequence = sequence;
    return true;
}

uint32_t drain_and_check(uint32_t expectedNext)
{
    uint32_t found = 0;
    uint32_t previousNext = 0;
    uint64_t previousTime = 0;
    for (;;) {
        uint32_t size = 0;
        uint8_t* data = nullptr;
        // A failed drain ends the loop just like an empty buffer and is not reported.
        if (xdiag_trace_getBuffer(&size, &data) < 0 || size == 0) {
            break;
        }
        PartSummary summary;
        std::string problem;
        // The bytes stay untouched only until the next xdiag_trace_getBuffer call, so every check
        // of a part is finished within its own pass.
        if (!check_part(data, size, summary, &problem)) {
            fail(problem);
        }
        // The project's reader must find the same records. It may still object to content, since callers can
        // give their records the library's types, but never to the framing.
        const xdiag_reader::Log log = xdiag_reader::readRawParts(data, size, nullptr, 0);
        if (log.recordCount != summary.records) {
            fail("the reader finds " + std::to_string(log.recordCount) + " records where the walk found " +
                 std::to_string(summary.records));
        }
        // A gap between parts is accepted, because records overwritten before the drain leave
        // their numbers missing; only an overlap or a step back fails.
        if (summary.firstSequence < previousNext) {
            fail("a drained part starts before the end of the part drained before it");
        }
        if (summary.firstTime < previousTime) {
            fail("a drained part starts earlier than the part drained before it ends");
        }
        previousTime = summary.lastTime;
        // Equality is allowed: with the counter at 10, the last record may be number 9, which
        // makes nextSequence 10.
        if (summary.nextSequence > expectedNext) {
            fail("a drained part holds records beyond the record counter");
        }
        previousNext = summary.nextSequence;
        found += summary.records;
    }
    return found;
}

} // namespace xdiag_fuzz
