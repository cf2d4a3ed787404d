// Closeness is the edit distance between the pattern without its wildcards and a name, so 'demo/camra' and
// 'demo/camer?' both find demo/camera.
#include "name_hints.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "glob_match.h"

namespace xdiag_dump {

using namespace xdiag_reader;

namespace {

constexpr size_t kHints = 3;

// Levenshtein distance ignoring ASCII case, kept in a single row: after round i, row[j] is the
// distance between the first i characters of `a` and the first j of `b`. `camra` to `Camera` gives
// 1, for the missing e.
size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, as it is the diagonal of the next column.
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // row[j] still belongs to the previous round and row[j - 1] already to this one, so
            // the three choices are dropping a character, adding one, and keeping or replacing
            // one.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool isId(const std::string& pattern, bool channel)
{
    // A channel id needs its `#`: `40` is an id for a thread but a name pattern for a channel. A
    // lone `#` or an empty pattern is no id.
    const size_t from = channel ? 1 : 0;
    return pattern.size() > from && (!channel || pattern[0] == '#') &&
           std::all_of(pattern.begin() + long(from), pattern.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string note(const char* option, const std::string& pattern, const std::set<std::string>& names)
{
    std::string bare;
    for (const char c : pattern) {
        // Only the wildcard signs go; characters listed in brackets stay, so `cam[ae]ra` is
        // compared as `camaera`, at distance 1 from `camera`.
        if (std::string("*?[]!^\\").find(c) == std::string::npos) {
            bare += c;
        }
    }
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const std::string& name : names) {
        ranked.emplace_back(editDistance(bare, name), name);
    }
    // Pairs sort by distance and then by name, which gives equally close names a fixed order.
    std::sort(ranked.begin(), ranked.end());
    std::string text = std::string(option) + " '" + pattern + "' matches no name in the log";
    // Without any names the note ends after its first part.
    for (size_t i = 0; i < ranked.size() && i < kHints; ++i) {
        text += (i == 0 ? "; the closest: " : ", ") + ranked[i].second;
    }
    return text;
}

void check(const char* option, const std::vector<std::string>& patterns, const std::set<std::string>& names,
           bool channel, std::vector<std::string>& notes)
{
    for (const std::string& pattern : patterns) {
        // Ids are passed over even when the log has no such id.
        if (isId(pattern, channel) || std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                return globMatches(name, pattern);
            })) {
            continue;
        }
        notes.push_back(note(option, pattern, names));
    }
}

} // namespace

std::vector<std::string> unmatchedPatternNotes(const Log& log, const std::vector<std::string>& channels,
                                               const std::vector<std::string>& threads)
{
    // Sets, so that a name found in several sources takes up only one of the hints.
    std::set<std::string> channelNames;
    for (const auto& entry : log.info.channelNames) {
        channelNames.insert(entry.second);
    }
    std::set<std::string> threadNames;
    for (const auto& entry : log.info.taskNames) {
        threadNames.insert(entry.second);
    }
    for (const Task& task : log.info.tasks) {
        threadNames.insert(task.name);
    }
    // A name given by a name record matched the records from there on, also when it was changed again later.
    threadNames.insert(log.lateThreadNames.begin(), log.lateThreadNames.end());
    channelNames.insert(log.lateChannelNames.begin(), log.lateChannelNames.end());
    std::vector<std::string> notes;
    check("--channel", channels, channelNames, true, notes);
    check("--thread", threads, threadNames, false, notes);
    return notes;
}

} // namespace xdiag_dump
