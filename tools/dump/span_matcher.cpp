// A span opened again before its close is taken to have lost its close (a part overwritten, a path that skipped
// it): it ends there, unclosed, so one missing record never stretches a span to the end of the log.
#include "span_matcher.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace xdiag_dump {

namespace {

// bucketOf and lowestOf both build on this split. DurationHistogram::kError, 1/128, is half the
// relative width of one such bucket, so the two must change together.
constexpr unsigned kSubBits = 6; // 64 buckets per power of two above 64 ticks

// Accepts the text only when all of it is one number that fits 32 bits, and writes `code` only
// then. strtoull itself takes a sign and skips leading blanks, so a sign or a space is turned away
// first.
bool parseCode(std::string_view text, uint32_t& code)
{
    // strtoull needs a terminating zero, which a string_view into a longer text does not have.
    const std::string digits(text);
    if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits.find(' ') != std::string::npos) {
        return false;
    }
    char* rest = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    // The base is chosen here rather than by strtoull, whose base 0 would read "010" as octal 8;
    // here it is 10.
    const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const unsigned long long value = std::strtoull(digits.c_str(), &rest, hex ? 16 : 10);
    if (errno != 0 || rest == digits.c_str() || *rest != '\0' || value > 0xffffffffull) {
        return false;
    }
    code = uint32_t(value);
    return true;
}

// The longest result, "0xffffffff", takes 11 bytes with its terminating zero.
std::string hexCode(uint32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

} // namespace

std::string SpanPair::label() const
{
    return name.empty() ? hexCode(open) + ":" + hexCode(close) : name;
}

// Cuts at the first '=' and then at the first ':' before it, so a name may hold both characters:
// "1:2=a:b=c" gives codes 1 and 2 and the name "a:b=c". The result is built aside, so `pair` keeps
// its old value on failure.
bool parseSpanPair(std::string_view text, SpanPair& pair, std::string& error)
{
    const size_t equals = text.find('=');
    // Without '=' the length is npos, which takes the whole text.
    const std::string_view codes = text.substr(0, equals);
    const size_t colon = codes.find(':');
    if (colon == std::string_view::npos) {
        error = "a span is OPEN:CLOSE, two operation codes";
        return false;
    }
    SpanPair parsed;
    // A second colon fails here: "1:2:3" leaves "2:3" as the close code, which is no number.
    if (!parseCode(codes.substr(0, colon), parsed.open) || !parseCode(codes.substr(colon + 1), parsed.close)) {
        error = "operation codes are 32-bit numbers, decimal or hex with 0x";
        return false;
    }
    if (equals != std::string_view::npos) {
        parsed.name = std::string(text.substr(equals + 1));
        if (parsed.name.empty()) {
            error = "the name after '=' is empty";
            return false;
        }
    }
    pair = std::move(parsed);
    return true;
}

// Above 63 ticks the highest set bit picks a group of 64 buckets and the next six bits the bucket
// within it. For 200 the exponent is 7 and sub is (200 >> 1) & 63 = 36, so the bucket is 2 * 64 +
// 36 = 164, shared with 201. The largest 64-bit value lands in 3775, which bounds the table.
size_t DurationHistogram::bucketOf(uint64_t ticks)
{
    if (ticks < (1u << kSubBits)) {
        return size_t(ticks);
    }
    // ticks is at least 64 here, so the search stops at 6 or above and the subtractions below
    // cannot wrap.
    unsigned exponent = 63;
    while ((ticks >> exponent) == 0) {
        --exponent;
    }
    const uint64_t sub = (ticks >> (exponent - kSubBits)) & ((1u << kSubBits) - 1);
    return (size_t(exponent - kSubBits + 1) << kSubBits) + size_t(sub);
}

// The inverse of bucketOf: bucket 164 gives exponent 2 + 6 - 1 = 7 and sub 36, hence 128 | 36 << 1
// = 200. percentile also asks for the bucket after the one it found, to learn where that one ends.
uint64_t DurationHistogram::lowestOf(size_t bucket)
{
    if (bucket < (1u << kSubBits)) {
        return bucket;
    }
    const unsigned exponent = unsigned(bucket >> kSubBits) + kSubBits - 1;
    if (exponent > 63) {
        // Only the end of the last bucket lies here, past every 64-bit duration.
        return UINT64_MAX;
    }
    const uint64_t sub = bucket & ((1u << kSubBits) - 1);
    return (uint64_t(1) << exponent) | (sub << (exponent - kSubBits));
}

// The histogram is filled from the first duration on, even while the exact values are kept, so
// nothing has to be replayed when they are given up.
void DurationHistogram::add(uint64_t ticks)
{
    const size_t bucket = bucketOf(ticks);
    if (buckets_.size() <= bucket) {
        buckets_.resize(bucket + 1);
    }
    ++buckets_[bucket];
    if (count_ < kExact) {
        kept_.push_back(ticks);
        // This duration takes the count past kExact, after which exact() is false and kept_ is not
        // read again. Assigning a new vector gives the memory back, where clear() would keep the
        // capacity.
        sorted_ = false;
    } else if (count_ == kExact) {
        kept_ = std::vector<uint64_t>();
    }
    // min_ starts at 0, so the first duration has to replace it; max_ can grow from 0.
    min_ = count_ == 0 ? ticks : std::min(min_, ticks);
    max_ = std::max(max_, ticks);
    ++count_;
}

// The rank is the fraction of the count rounded up, at least 1: of 10 durations p50 is the 5th
// smallest and p99 the 10th. The call is const but may sort kept_, so two threads must not make it
// at once on one histogram.
uint64_t DurationHistogram::percentile(double fraction) const
{
    if (count_ == 0) {
        return 0;
    }
    const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(fraction * double(count_))));
    if (exact()) {
        if (!sorted_) {
            std::sort(kept_.begin(), kept_.end());
            sorted_ = true;
        }
        // The rank is held to the count, so a fraction above 1 cannot index past the end.
        return kept_[size_t(std::min(rank, count_) - 1)];
    }
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
        seen += buckets_[bucket];
        if (seen >= rank) {
            if (bucket < (1u << kSubBits)) {
                return bucket;
            }
            // The middle of the bucket, within what was seen.
            const uint64_t low = lowestOf(bucket);
            // Adding half the width avoids the overflow that summing both ends could bring. Bucket
            // 164 runs from 200 up to 202, so it answers 201, and the clamp keeps the answer
            // between the smallest and largest durations added.
            const uint64_t middle = low + (lowestOf(bucket + 1) - low) / 2;
            return std::clamp(middle, min_, max_);
        }
    }
    return max_;
}

// `pairs` has been moved from by the time stats_ is built, so the size comes from pairs_. This
// needs pairs_ declared before stats_.
SpanMatcher::SpanMatcher(std::vector<SpanPair> pairs) : pairs_(std::move(pairs)), stats_(pairs_.size()) {}

// The flag keeps a record without an object apart from one whose object is two zeros. end() reads
// the members back by position, so their order matters there.
SpanMatcher::Key SpanMatcher::keyOf(size_t pair, uint32_t source, uint32_t thread,
                                    const std::optional<std::array<uint32_t, 2>>& object) const
{
    return {pair, source, thread, object.has_value(), object ? (*object)[0] : 0, object ? (*object)[1] : 0};
}

// Every span leaves open_ through here, which keeps the counts, the lanes and the map in step.
// `open` is invalid afterwards, while iterators to other spans stay valid.
Span SpanMatcher::end(std::map<Key, Open>::iterator open, uint64_t time, bool closed, bool cut)
{
    Span span;
    span.id = open->second.order;
    span.pair = std::get<0>(open->first);
    span.source = std::get<1>(open->first);
    span.thread = std::get<2>(open->first);
    if (std::get<3>(open->first)) {
        span.object = std::array<uint32_t, 2>{std::get<4>(open->first), std::get<5>(open->first)};
    }
    span.lane = open->second.lane;
    span.begin = open->second.begin;
    // A time before the span's begin gives a length of 0 instead of a wrapped, huge one.
    span.end = std::max(time, span.begin);
    span.closed = closed;
    span.cut = cut;
    SpanStats& stats = stats_[span.pair];
    if (closed) {
        stats.durations.add(span.end - span.begin);
    } else if (cut) {
        ++stats.cut;
    } else {
        ++stats.unclosed;
    }
    std::vector<bool>& lanes = lanes_[laneKey(span.source, span.thread)];
    lanes[span.lane] = false;
    // Only free lanes at the end are dropped, since a lane's index is its number. With lanes 0 and
    // 1 busy, ending 0 leaves both in the vector; ending 1 then removes both, and the thread's
    // entry goes too.
    while (!lanes.empty() && !lanes.back()) {
        lanes.pop_back();
    }
    if (lanes.empty()) {
        lanes_.erase(laneKey(span.source, span.thread));
    }
    open_.erase(open);
    return span;
}

// The key must not be open already, because emplace would keep the old entry; both callers end
// such a span first.
void SpanMatcher::begin(size_t pair, uint64_t time, uint32_t source, uint32_t thread,
                        const std::optional<std::array<uint32_t, 2>>& object, Step& step)
{
    // Checked before lanes_ is touched, so a refused open leaves no empty entry for its thread.
    if (open_.size() >= kMaxOpen) {
        ++stats_[pair].dropped;
        return;
    }
    std::vector<bool>& lanes = lanes_[laneKey(source, thread)];
    const uint32_t lane = uint32_t(std::find(lanes.begin(), lanes.end(), false) - lanes.begin());
    // With no free lane find returns the end, whose distance equals the size, and a new lane is
    // added.
    if (lane == lanes.size()) {
        lanes.push_back(true);
    } else {
        lanes[lane] = true;
    }
    Span span;
    span.id = opened_++;
    open_.emplace(keyOf(pair, source, thread, object), Open{time, lane, span.id});
    span.pair = pair;
    span.source = source;
    span.thread = thread;
    span.object = object;
    span.lane = lane;
    span.begin = time;
    step.begun.push_back(span);
}

// Goes through every pair, since one code may belong to several, and each pair then acts on its
// own.
void SpanMatcher::operation(uint64_t time, uint32_t source, uint32_t thread, uint32_t code,
                            const std::optional<std::array<uint32_t, 2>>& object, Step& step)
{
    step.ended.clear();
    step.begun.clear();
    for (size_t pair = 0; pair < pairs_.size(); ++pair) {
        // Pairs made by named() leave both codes at 0, so without this test an operation with code
        // 0 would match them.
        const bool opens = !pairs_[pair].named && pairs_[pair].open == code;
        const bool closes = !pairs_[pair].named && pairs_[pair].close == code;
        if (!opens && !closes) {
            continue;
        }
        const auto open = open_.find(keyOf(pair, source, thread, object));
        // The close is tried before the open. With one code for both, the first record finds
        // nothing open and begins a span, the second ends it, the third begins another.
        if (closes && open != open_.end()) {
            step.ended.push_back(end(open, time, true));
            continue; // a pair whose open and close are one code toggles
        }
        if (!opens) {
            ++stats_[pair].unmatchedCloses;
            continue;
        }
        // The old span ends before the new one begins, which frees its key and its lane.
        if (open != open_.end()) {
            step.ended.push_back(end(open, time, false));
        }
        begin(pair, time, source, thread, object, step);
    }
}

void SpanMatcher::named(uint64_t time, uint32_t source, uint32_t thread, const std::string& name, bool opens,
                        uint64_t identity, Step& step)
{
    step.ended.clear();
    step.begun.clear();
    auto found = namedPairs_.find(name);
    if (found == namedPairs_.end()) {
        // Records of a further name return here uncounted, which bounds the table however many
        // names a log holds.
        if (namedPairs_.size() >= kMaxNames) {
            return;
        }
        SpanPair pair;
        pair.name = name;
        pair.named = true;
        // The index is taken before the push, so it is the new pair's. stats_ grows along with
        // pairs_ because one index serves both.
        found = namedPairs_.emplace(name, pairs_.size()).first;
        pairs_.push_back(std::move(pair));
        stats_.emplace_back();
    }
    const size_t pair = found->second;
    std::optional<std::array<uint32_t, 2>> object;
    // The identity is split low half first: 0x200000001 becomes {1, 2}. Zero means no object.
    if (identity != 0) {
        object = std::array<uint32_t, 2>{uint32_t(identity), uint32_t(identity >> 32)};
    }
    const auto open = open_.find(keyOf(pair, source, thread, object));
    if (!opens) {
        if (open != open_.end()) {
            step.ended.push_back(end(open, time, true));
        } else {
            ++stats_[pair].unmatchedCloses;
        }
        return;
    }
    if (open != open_.end()) {
        step.ended.push_back(end(open, time, false));
    }
    begin(pair, time, source, thread, object, step);
}

std::vector<Span> SpanMatcher::finish(uint32_t source, uint64_t time)
{
    return endAll(source, time, false);
}

std::vector<Span> SpanMatcher::lost(uint32_t source, uint64_t time)
{
    return endAll(source, time, true);
}

// The map is ordered by pair first, so a source can turn up several times and out of order until
// sorted and made unique.
std::vector<uint32_t> SpanMatcher::openSources() const
{
    std::vector<uint32_t> sources;
    for (const auto& [key, open] : open_) {
        sources.push_back(std::get<1>(key));
    }
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    return sources;
}

// The iterators are gathered before any span ends, as end() erases from the map being walked. They
// are sorted by opening number because the map's own order is by key, not by time.
std::vector<Span> SpanMatcher::endAll(uint32_t source, uint64_t time, bool cut)
{
    std::vector<std::map<Key, Open>::iterator> order;
    for (auto open = open_.begin(); open != open_.end(); ++open) {
        if (std::get<1>(open->first) == source) {
            order.push_back(open);
        }
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a->second.order < b->second.order; });
    std::vector<Span> ended;
    for (const auto& open : order) {
        ended.push_back(end(open, time, false, cut));
    }
    return ended;
}

} // namespace xdiag_dump
