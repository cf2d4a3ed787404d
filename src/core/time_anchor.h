// The time-of-day anchor: a record pairing the counter with the real-time clock, placed behind a time-sync record
// in the same room, so that it needs no swap of its own. Every part opens with one, so each part read alone can
// say the time of day; between part starts one follows a time-sync record only when the real-time clock no longer
// runs where the last anchor says it should, that is, when the clock was set.
#pragma once

#include <cstdint>
#include <cstring>

#include "xdiag.h"
#include "xsys.h"
#include "core/atomic_word.h"
#include "core/clock.h"

namespace xdiag {

namespace anchor_detail {

// The last anchor placed. The two words are stored one after the other: a thread that reads them between the two
// stores (or a signal handler that interrupts them) finds a prediction that is off and places one anchor more,
// which does no harm, since an anchor is always true.
inline uint64_t last_counter = 0;
inline int64_t last_realtime = 0;

// The process's id, which every anchor carries so that a reader of several logs tells their processes apart.
// Asking for it is a system call, so it is read when the buffer is built and again in a forked child, never on
// the record path.
inline uint32_t process_id = 0;

// Further from the prediction than this, the clock counts as set: the counter's rate error over the seconds
// between two time-sync records stays well inside it.
constexpr int64_t kStepNanoseconds = 1000000;

} // namespace anchor_detail

// The room an anchor takes behind its time-sync record: the header and the fixed part (counter, real-time clock,
// process id).
constexpr uint32_t kAnchorSize = XDIAG_RECORD_HEADER_SIZE + 20;

// Reads the process id that later anchors carry.
inline void note_process_id() noexcept
{
    store_relaxed(anchor_detail::process_id, xsys_process_currentId());
}

// Whether the time-sync record at `now` takes an anchor: always at a part's start, otherwise when `realtime`
// strays from what the last anchor predicts.
inline bool anchor_due(bool partStart, uint64_t now, int64_t realtime) noexcept
{
    if (partStart) {
        return true;
    }
    const uint64_t rate = clock_rate_now();
    const uint64_t counter = load_relaxed(anchor_detail::last_counter);
    if (rate == 0 || counter == 0) {
        return true;
    }
    const double since = double(int64_t(now - counter)) * 1e9 / double(rate);
    const double predicted = double(load_relaxed(anchor_detail::last_realtime)) + since;
    const double off = double(realtime) - predicted;
    return off > double(anchor_detail::kStepNanoseconds) || off < -double(anchor_detail::kStepNanoseconds);
}

// Notes the anchor just reserved as the one later time-sync records are measured against.
inline void note_anchor(uint64_t now, int64_t realtime) noexcept
{
    store_relaxed(anchor_detail::last_counter, now);
    store_relaxed(anchor_detail::last_realtime, realtime);
}

// Writes the anchor at `at` (time `now`, by `thread`), all but its first word, which the caller stores last.
inline void write_anchor_body(uint8_t* at, uint64_t now, int64_t realtime, uint32_t thread) noexcept
{
    const uint32_t words[3] = {uint32_t(now), thread, 0};
    std::memcpy(at + 4, words, sizeof words);
    std::memcpy(at + XDIAG_RECORD_HEADER_SIZE, &now, sizeof now);
    std::memcpy(at + XDIAG_RECORD_HEADER_SIZE + 8, &realtime, sizeof realtime);
    const uint32_t process = load_relaxed(anchor_detail::process_id);
    std::memcpy(at + XDIAG_RECORD_HEADER_SIZE + 16, &process, sizeof process);
}

constexpr uint32_t kAnchorWord = (XDIAG_RECORD_TIME_ANCHOR << 16) | (kAnchorSize - 4);

} // namespace xdiag
