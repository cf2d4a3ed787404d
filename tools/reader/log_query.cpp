// Queries. Names are looked up once per record from the framing; the text test runs on the decoded payload and
// looks at every text a record carries: message texts, names, text fields and text-valued data.
#include "log_query.h"

#include <algorithm>
#include <cstdlib>

#include "deferred_format.h"
#include "glob_match.h"
#include "xdiag.h"

namespace xdiag_reader {

namespace {

// Types with their own case in kindOf are settled before its default branch, so a record of this
// type is never classed as Text, even when its fixed part is printable.
constexpr uint16_t kAllocationType = 0xc0;

struct KindName {
    const char* name;
    Kind kind;
};

// Read both ways: addKind looks up a word, kindWord takes the first entry for a kind. So
// "timesync" is accepted as input, but TimeSync is shown as "time-sync"; swapping the two entries
// would change the output. Kind::Other has no entry, so no word selects it.
constexpr KindName kKindNames[] = {
    {"message", Kind::Message},     {"text", Kind::Text},         {"operation", Kind::Operation},
    {"variable", Kind::Variable},   {"allocation", Kind::Allocation}, {"netdata", Kind::NetData},
    {"timeline", Kind::Timeline},   {"time-sync", Kind::TimeSync}, {"timesync", Kind::TimeSync},
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool fieldContains(const Field& field, const std::string& part)
{
    if (field.type != XDIAG_FIELD_TEXT) {
        return false;
    }
    // The text ends at the first NUL; without one, find returns the end and all the data is
    // searched.
    const auto nul = std::find(field.data.begin(), field.data.end(), uint8_t(0));
    return contains(std::string(field.data.begin(), nul), part);
}

bool anyField(const std::vector<Field>& fields, const std::string& part)
{
    return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return fieldContains(f, part); });
}

// Visitor for the decoded payload, one overload per alternative. It holds only a reference to the
// searched text, so it must not outlive the query that owns it.
struct PayloadContains {
    const std::string& part;
    bool operator()(const TimeSync&) const { return false; }
    bool operator()(const Message& m) const { return contains(m.text, part) || anyField(m.arguments, part); }
    bool operator()(const Operation& o) const { return anyField(o.fields, part); }
    bool operator()(const Variable& v) const { return contains(v.name, part) || fieldContains(v.value, part); }
    bool operator()(const NetworkData& d) const { return fieldContains(d.data, part); }
    bool operator()(const Timeline& t) const { return contains(t.name, part); }
    bool operator()(const Raw& r) const
    {
        // The words are flattened back to bytes in file order, so a text that crosses a word
        // boundary is still found. NULs stay in the string, so a match may also lie behind one.
        const std::vector<uint8_t> bytes = rawBytes(r);
        return contains(std::string(bytes.begin(), bytes.end()), part) || anyField(r.fields, part);
    }
};

} // namespace

bool isPrintableText(const uint8_t* bytes, size_t length)
{
    // At least one character and the NUL are required. Testing the length first also keeps length
    // - 1 from wrapping at zero.
    if (length < 2 || bytes[length - 1] != 0) {
        return false;
    }
    // Bytes from 0x80 up pass, so UTF-8 counts as text, while a newline does not. A NUL before the
    // last byte fails: "ab" with one NUL passes, with two it does not.
    return std::all_of(bytes, bytes + length - 1, [](uint8_t b) { return b >= 0x20 ? b != 0x7f : b == '\t'; });
}

Kind kindOf(const RecordView& view)
{
    switch (view.type) {
    case XDIAG_RECORD_TIMESYNC:
        return view.isTimeSync() ? Kind::TimeSync : Kind::Other;
    case XDIAG_RECORD_MESSAGE:
    case XDIAG_RECORD_DEFERRED:
        return Kind::Message;
    case XDIAG_RECORD_OPERATION:
        return Kind::Operation;
    case XDIAG_RECORD_VARIABLE:
        return Kind::Variable;
    case XDIAG_RECORD_IPDATA_FLAGGED:
    case XDIAG_RECORD_IPDATA:
        return Kind::NetData;
    case XDIAG_RECORD_TIMELINE:
        return Kind::Timeline;
    case kAllocationType:
        return Kind::Allocation;
    default:
        // fixedLength excludes the padding to four bytes, so the last byte tested is the record's
        // own.
        return isPrintableText(view.fixed, view.fixedLength) ? Kind::Text : Kind::Other;
    }
}

const char* kindWord(Kind kind)
{
    for (const KindName& entry : kKindNames) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "other";
}

bool Query::addKind(const std::string& word)
{
    for (const KindName& entry : kKindNames) {
        if (word == entry.name) {
            kinds.push_back(entry.kind);
            return true;
        }
    }
    char* end = nullptr;
    // Base 0 reads "192" and "0xc0" as the same type, and a leading 0 as octal.
    const unsigned long type = std::strtoul(word.c_str(), &end, 0);
    // An empty word would parse as 0 with nothing left over, and strtoul takes signs, so both are
    // refused here. The range test keeps the cast below lossless.
    if (word.empty() || *end != '\0' || type > 0xffff || word[0] == '-' || word[0] == '+') {
        return false;
    }
    types.push_back(uint16_t(type));
    return true;
}

bool Query::selectsAll() const
{
    // A filter added to Query must be added here too, or a query using only that filter would
    // count as selecting everything. The optionals are tested for presence, so a since of 0 counts
    // as a filter.
    return channels.empty() && threads.empty() && kinds.empty() && types.empty() && !since && !until && !sinceTime &&
           !untilTime && grep.empty() && !payloadTest;
}

bool channelMatches(const std::string& name, const std::string& pattern)
{
    return globMatches(name, pattern);
}

bool threadMatches(const std::string& name, uint32_t id, const std::string& pattern)
{
    // The id must equal the pattern exactly: "12" selects thread 12, not 123.
    return globMatches(name, pattern) || pattern == std::to_string(id);
}

namespace {

// Whether the id's name matches one of the patterns, worked out once per id.
template <typename Matches>
bool passesOnce(std::unordered_map<uint32_t, bool>& known, uint32_t id, const std::vector<std::string>& patterns,
                Matches matches)
{
    const auto found = known.find(id);
    if (found != known.end()) {
        return found->second;
    }
    // With no patterns this yields false, so callers must ask only when the query has some.
    const bool passes = std::any_of(patterns.begin(), patterns.end(), matches);
    return known.emplace(id, passes).first->second;
}

} // namespace

void QueryMatcher::forgetStaleNames(const Log& log) const
{
    // Cached answers hold for one log and one state of its names. Both maps are dropped together
    // because they share this one mark.
    if (&log != namedBy_ || log.namesChanged != namesSeen_) {
        channels_.clear();
        threads_.clear();
        namedBy_ = &log;
        namesSeen_ = log.namesChanged;
    }
}

bool QueryMatcher::channelPasses(const Log& log, uint32_t channel) const
{
    // Must come before the lookup: channel 7 is tested as "#7" while unnamed, and that answer is
    // wrong once a name is known.
    forgetStaleNames(log);
    return passesOnce(channels_, channel, query_.channels, [&](const std::string& pattern) {
        return channelMatches(log.channelName(channel), pattern);
    });
}

bool QueryMatcher::threadPasses(const Log& log, uint32_t thread) const
{
    forgetStaleNames(log);
    return passesOnce(threads_, thread, query_.threads, [&](const std::string& pattern) {
        return threadMatches(log.threadName(thread), thread, pattern);
    });
}

bool QueryMatcher::matchesFraming(const Log& log, const RecordView& view) const
{
    // A time-sync record carries the upper time half in its thread word and a sequence number in
    // its channel word, so it must be turned away before either is looked up as an id.
    const bool sync = view.isTimeSync();
    if (!query_.kinds.empty() || !query_.types.empty()) {
        const Kind kind = kindOf(view);
        const bool byKind = std::find(query_.kinds.begin(), query_.kinds.end(), kind) != query_.kinds.end();
        const bool byType = std::find(query_.types.begin(), query_.types.end(), view.type) != query_.types.end();
        // Kinds and raw types form one set: matching either is enough, while the other filters
        // must all hold as well.
        if (!byKind && !byType) {
            return false;
        }
    }
    // Time-sync records belong to no thread or channel, and carry no text.
    if (sync && (!query_.channels.empty() || !query_.threads.empty() || needsPayload())) {
        return false;
    }
    if (!query_.channels.empty() && !channelPasses(log, view.channel)) {
        return false;
    }
    if (!query_.threads.empty() && !threadPasses(log, view.thread)) {
        return false;
    }
    return inWindow(log, view);
}

bool QueryMatcher::inWindow(const Log& log, const RecordView& view) const
{
    if (query_.since || query_.until) {
        const double at = log.seconds(view.fullTime);
        // Both bounds are inclusive: with until at 2.0, a record at exactly 2.0 s is kept.
        if ((query_.since && at < *query_.since) || (query_.until && at > *query_.until)) {
            return false;
        }
    }
    if (query_.sinceTime || query_.untilTime) {
        const std::optional<int64_t> at = log.realtimeOf(view.fullTime);
        const std::optional<int64_t> since = query_.sinceTime ? realtimeOfBound(*query_.sinceTime, log) : std::nullopt;
        const std::optional<int64_t> until = query_.untilTime ? realtimeOfBound(*query_.untilTime, log) : std::nullopt;
        // A bound that cannot be resolved against this log rejects the record rather than leaving
        // that side open.
        if (!at || (query_.sinceTime && (!since || *at < *since)) || (query_.untilTime && (!until || *at > *until))) {
            return false;
        }
    }
    return true;
}

bool QueryMatcher::matchesPayload(const Log& log, const Record& record) const
{
    if (query_.payloadTest) {
        return query_.payloadTest(log, record);
    }
    if (query_.grep.empty()) {
        return true;
    }
    // Deferred messages and named spans are tried before the general visit, and each is searched
    // only in its own text or name.
    if (const std::optional<DeferredMessage> deferred = deferredMessage(record)) {
        return contains(deferred->text, query_.grep);
    }
    if (const std::optional<NamedSpan> span = namedSpanOf(record)) {
        return contains(span->name, query_.grep);
    }
    return std::visit(PayloadContains{query_.grep}, record.payload);
}

bool QueryMatcher::pastWindow(const Log& log, const RecordView& view) const
{
    // Only the relative bound can end the reading; untilTime merely filters. A record before the
    // first time-sync lacks its upper time half, so its time proves nothing. The strict comparison
    // agrees with the inclusive end in inWindow.
    return query_.until && view.timeKnown && log.seconds(view.fullTime) > *query_.until;
}

} // namespace xdiag_reader
