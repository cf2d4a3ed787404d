// Reads the system-information block and its document. Names come from a pass over the raw members of
// "channelIDs" and "taskIDs" as well as from the parsed document, because those maps may repeat a key (two tasks
// of one name, or channel names that differ only in '/' against '_'), which a parsed object would fold into one.
#include "system_info.h"

#include <algorithm>
#include <utility>

#include "text_encoding.h"
#include "xdiag.h"

namespace xdiag_reader {

namespace {

using json = nlohmann::ordered_json;

// Collects the members of the top-level objects "channelIDs" and "taskIDs" in their order, repeated keys kept.
class IdMapCollector : public nlohmann::json_sax<json> {
public:
    // Ids stay signed as printed; readIdMaps cuts them to 32 bits.
    std::vector<std::pair<std::string, int64_t>> channels;
    std::vector<std::pair<std::string, int64_t>> tasks;

    // Returning true from a handler lets the parse go on; false would end it. Values other than
    // integers are passed over, so a map member holding one yields no entry.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t value) override { return member(value); }
    // A value from 2^63 on wraps to a negative one here, but its lower 32 bits, all that
    // readIdMaps uses, stay the same.
    bool number_unsigned(number_unsigned_t value) override { return member(int64_t(value)); }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(true); }
    bool start_array(std::size_t) override { return enter(false); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    // For {"taskIDs":{"a":1,"a":2}}, "taskIDs" arrives at depth 1 and becomes top_, then each "a"
    // arrives at depth 2 and becomes member_ just before its number. Both pairs end up in tasks.
    // Keys deeper down are ignored.
    bool key(string_t& name) override
    {
        if (depth_ == 1) {
            top_ = name;
        } else if (depth_ == 2) {
            member_ = name;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Depth counts arrays as well as objects, so the document's own braces are depth 1 and the
    // value of a top-level member is depth 2. An array there never counts as a map.
    bool enter(bool object)
    {
        ++depth_;
        if (depth_ == 2) {
            inMap_ = object && (top_ == "channelIDs" || top_ == "taskIDs");
        }
        return true;
    }
    // inMap_ is cleared only when the map itself closes, which must be tested before the count
    // drops. An object nested inside a map closes at depth 3 and leaves the map open.
    bool leave()
    {
        if (depth_ == 2) {
            inMap_ = false;
        }
        --depth_;
        return true;
    }
    // The depth test keeps out numbers in something nested inside a map; inMap_ keeps out those in
    // other top-level objects, which are at depth 2 too.
    bool member(int64_t value)
    {
        if (depth_ == 2 && inMap_) {
            (top_ == "channelIDs" ? channels : tasks).emplace_back(member_, value);
        }
        return true;
    }

    int depth_ = 0;
    bool inMap_ = false;
    std::string top_;
    std::string member_;
};

// The deepest nesting the reader parses. The library's document nests three levels; a deeper one is no document
// of its, and parsing, printing and freeing it would recurse once per level.
constexpr size_t kMaxDepth = 64;

// The document's deepest nesting of objects and arrays, counted outside strings; stops counting past kMaxDepth.
size_t nesting(const std::string& text)
{
    // This runs on text not yet parsed, so it must cope with malformed input: an unmatched closing
    // bracket is ignored, as the unsigned depth would wrap below zero. Bracket kinds are not
    // matched; the parser judges that.
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size() && deepest <= kMaxDepth; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The document prints unsigned 32-bit quantities with a signed conversion, so values from 2^31 on appear
// negative; the lower 32 bits are the value.
bool wordValue(const json& value, uint32_t& out)
{
    // This test comes first because is_number_integer is also true for unsigned values.
    if (value.is_number_unsigned()) {
        out = uint32_t(value.get<uint64_t>());
        return true;
    }
    if (value.is_number_integer()) {
        // The conversion is modulo 2^32: -1 becomes 4294967295 and -2147483648 becomes 2147483648.
        out = uint32_t(value.get<int64_t>());
        return true;
    }
    return false;
}

// The buffer size as a word, except that a size of 4 GiB or more, which no word holds, is written whole.
bool sizeValue(const json& value, uint64_t& out)
{
    uint32_t low = 0;
    // 4294967296 is taken as it stands here; cut to a word it would be 0. Smaller and negative
    // values go through wordValue, so -2147483648 reads as 2 GiB.
    if (value.is_number_unsigned() && value.get<uint64_t>() > UINT32_MAX) {
        out = value.get<uint64_t>();
        return true;
    }
    if (!wordValue(value, low)) {
        return false;
    }
    out = low;
    return true;
}

// Reads members of the parsed document into fields. A member that is missing or of the wrong type
// adds a diagnostic and leaves its field as it was, so one bad member does not stop the others.
// The document is held by reference and must stay unchanged while a reader is in use.
struct MemberReader {
    const json& document;
    uint64_t offset;
    std::vector<Diagnostic>& diagnostics;
    Diagnostic::Source source;

    // Parsed values carry no position, so each problem is placed at the start of the document
    // text.
    void problem(const std::string& message) { diagnostics.push_back({source, offset, message}); }

    // Null means the member is absent. An optional one is then passed over in silence; the pointer
    // otherwise leads into the document.
    const json* find(const char* key, bool required)
    {
        const auto it = document.find(key);
        if (it == document.end()) {
            if (required) {
                problem(std::string("the system-information document has no \"") + key + "\" member");
            }
            return nullptr;
        }
        return &*it;
    }

    // `required` governs only absence: an optional member that is present but not a string is
    // still reported.
    void text(const char* key, bool required, std::string& out)
    {
        if (const json* value = find(key, required)) {
            if (value->is_string()) {
                out = value->get<std::string>();
            } else {
                problem(std::string("\"") + key + "\" in the system-information document is not a string");
            }
        }
    }

    // The converter decides which integers are accepted and how they are cut; its output type must
    // match the field's, which is how `word` and `size` share this body.
    template <typename Value>
    void number(const char* key, Value& out, bool (*convert)(const json&, Value&))
    {
        if (const json* value = find(key, true)) {
            if (!convert(*value, out)) {
                problem(std::string("\"") + key + "\" in the system-information document is not an integer");
            }
        }
    }
    void word(const char* key, uint32_t& out) { number(key, out, wordValue); }
    void size(const char* key, uint64_t& out) { number(key, out, sizeValue); }

    void flag(const char* key, bool& out)
    {
        if (const json* value = find(key, true)) {
            if (value->is_boolean()) {
                out = value->get<bool>();
            } else {
                problem(std::string("\"") + key + "\" in the system-information document is not true or false");
            }
        }
    }
};

// A bad entry is reported and skipped, and the rest are still read. Two entries with one id both
// stay in info.tasks, while taskNames keeps the later name.
void readTasks(MemberReader& reader, SystemInfo& info)
{
    const json* tasks = reader.find("tasks", true);
    if (tasks == nullptr) {
        return;
    }
    if (!tasks->is_array()) {
        reader.problem("\"tasks\" in the system-information document is not an array");
        return;
    }
    for (const json& entry : *tasks) {
        Task task;
        // Entries that are not objects get end iterators in place of a lookup, and the is_object
        // test below rejects them before the iterators are looked at.
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        const auto name = entry.is_object() ? entry.find("name") : entry.end();
        if (!entry.is_object() || id == entry.end() || !wordValue(*id, task.id) || name == entry.end() ||
            !name->is_string()) {
            reader.problem("an entry of \"tasks\" in the system-information document has no id or name");
            continue;
        }
        task.name = name->get<std::string>();
        // The priority is optional: without an integer here the task keeps its default priority
        // and nothing is reported.
        const auto priority = entry.find("priority");
        if (priority != entry.end() && priority->is_number_integer()) {
            task.priority = int32_t(priority->get<int64_t>());
        }
        // The name has to be copied before the task is moved from in the next statement.
        info.taskNames[task.id] = task.name;
        info.tasks.push_back(std::move(task));
    }
}

// This array may be absent without a diagnostic. An entry, by contrast, needs all three of its
// members with the right types, or it is skipped with one diagnostic.
void readSubsystems(MemberReader& reader, SystemInfo& info)
{
    const json* subsystems = reader.find("subsystems", false);
    if (subsystems == nullptr) {
        return;
    }
    if (!subsystems->is_array()) {
        reader.problem("\"subsystems\" in the system-information document is not an array");
        return;
    }
    for (const json& entry : *subsystems) {
        const auto name = entry.is_object() ? entry.find("name") : entry.end();
        const auto path = entry.is_object() ? entry.find("path") : entry.end();
        const auto sync = entry.is_object() ? entry.find("sync") : entry.end();
        if (!entry.is_object() || name == entry.end() || !name->is_string() || path == entry.end() ||
            !path->is_string() || sync == entry.end() || !sync->is_boolean()) {
            reader.problem("an entry of \"subsystems\" in the system-information document has no name, path or sync");
            continue;
        }
        info.subsystems.push_back({name->get<std::string>(), path->get<std::string>(), sync->get<bool>()});
    }
}

// Must run after readTasks, whose names take precedence. `text` has to be the same UTF-8 text that
// the document was parsed from, as it is walked a second time here.
void readIdMaps(MemberReader& reader, const std::string& text, SystemInfo& info)
{
    // This loop only reports a missing or mistyped map. The collector gathers nothing from such a
    // member, so no return is needed.
    for (const char* key : {"channelIDs", "taskIDs"}) {
        const json* map = reader.find(key, true);
        if (map != nullptr && !map->is_object()) {
            reader.problem(std::string("\"") + key + "\" in the system-information document is not an object");
        }
    }
    IdMapCollector collector;
    json::sax_parse(text, &collector);
    for (const auto& [key, id] : collector.channels) {
        // When several keys carry one id, the last one names the channel; for tasks below, emplace
        // keeps the first.
        info.channelNames[uint32_t(id)] = channelNameFromKey(key);
    }
    for (const auto& [name, id] : collector.tasks) {
        info.taskNames.emplace(uint32_t(id), name); // the task array already named it when it lists the id
    }
}

} // namespace

// The change goes one way: the keys "a_b" and "a/b" both give "a/b", so a channel whose name
// really holds '_' is shown with '/'.
std::string channelNameFromKey(const std::string& key)
{
    std::string name = key;
    std::replace(name.begin(), name.end(), '_', '/');
    return name;
}

// Looks at the tag through a copy, so the caller's cursor does not move. Too few bytes for a tag
// count as no block.
bool startsWithBlock(const ByteCursor& cursor)
{
    ByteCursor peek = cursor;
    uint32_t tag = 0;
    return peek.readU32(tag) && tag == XDIAG_SYSINFO_TAG;
}

bool readSystemInfoBlock(ByteCursor& cursor, SystemInfo& info, std::vector<Diagnostic>& diagnostics,
                         Diagnostic::Source source)
{
    // All reading goes through this copy. The caller's cursor moves only once the whole block is
    // known to be there, so after a false return it still stands at the block's start.
    ByteCursor block = cursor;
    const uint64_t start = block.offset();
    uint32_t tag = 0;
    uint32_t length = 0;
    if (!block.readU32(tag) || !block.readU32(length)) {
        diagnostics.push_back({source, start, "the file ends inside the system-information block header"});
        return false;
    }
    if (tag != XDIAG_SYSINFO_TAG) {
        diagnostics.push_back({source, start, "no system-information block tag (0x2000007e)"});
        return false;
    }
    // Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. In 64 bits a length near 2^32 cannot
    // wrap to a small value and slip past the check against the remaining bytes.
    const uint64_t padded = (uint64_t(length) + 3) & ~uint64_t(3); // text, NUL and zero fill behind the header
    // Has to be ruled out before length - 1 is taken below, which would wrap.
    if (length == 0) {
        diagnostics.push_back({source, start + 4, "system-information block length 0: the block has no text"});
        return false;
    }
    if (padded > block.remaining()) {
        diagnostics.push_back({source, start + 4,
                               "system-information block length " + std::to_string(length) +
                                   " runs past the end of the file (" + std::to_string(block.remaining()) +
                                   " bytes follow the block header)"});
        return false;
    }
    const uint8_t* body = nullptr;
    block.readBytes(size_t(padded), body);
    const uint64_t textOffset = start + 8;
    // The length counts the closing NUL. For length 6 the text is bytes 0 to 4, the NUL is byte 5,
    // and bytes 6 and 7 are zero fill.
    const size_t textLength = size_t(length) - 1;
    // Without an early zero byte, `nul` is the end of the text, so the string built from it below
    // is right in either case.
    const uint8_t* nul = std::find(body, body + textLength, uint8_t(0));
    if (nul != body + textLength) {
        diagnostics.push_back({source, textOffset + uint64_t(nul - body),
                               "zero byte inside the system-information text; the text ends there"});
    } else if (body[textLength] != 0) {
        diagnostics.push_back({source, textOffset + textLength, "the system-information text has no NUL"});
    }
    if (std::any_of(body + textLength + 1, body + padded, [](uint8_t b) { return b != 0; })) {
        diagnostics.push_back({source, textOffset + textLength + 1,
                               "non-zero byte in the zero fill of the system-information block"});
    }
    // From here the result is true even if the document turns out to be unreadable: the block's
    // bounds are known, so the caller can go on behind it. Problems in the document show up only
    // as diagnostics.
    cursor = block;
    parseSystemInfo(std::string(body, nul), textOffset, info, diagnostics, source);
    return true;
}

void parseSystemInfo(const std::string& text, uint64_t textOffset, SystemInfo& info,
                     std::vector<Diagnostic>& diagnostics, Diagnostic::Source source)
{
    // Set before anything can fail, so the raw text stays available when the document cannot be
    // parsed.
    info.present = true;
    info.text = text;
    // Must come before the parse, since the parse is what the limit protects.
    if (nesting(text) > kMaxDepth) {
        diagnostics.push_back({source, textOffset,
                               "the system-information document nests deeper than " + std::to_string(kMaxDepth) +
                                   " levels; it is not read, threads and channels are shown by id"});
        return;
    }
    // Maps positions in the converted text back to the original bytes, as conversion can change
    // lengths and diagnostics must name bytes of the file.
    std::vector<size_t> sources;
    const std::string utf8 = toUtf8(text, &sources);
    try {
        info.document = json::parse(utf8);
    } catch (const json::parse_error& error) {
        // error.byte counts from 1 and may point one past the end of the text.
        const size_t at = error.byte > 0 ? size_t(error.byte - 1) : 0;
        diagnostics.push_back({source, textOffset + (at < sources.size() ? sources[at] : text.size()),
                               std::string("the system-information document is not valid JSON (") + error.what() +
                                   "); threads and channels are shown by id"});
        info.document = json();
        return;
    } catch (const json::exception& error) {
        // A number the parser cannot hold, for one: no position comes with it.
        diagnostics.push_back({source, textOffset,
                               std::string("the system-information document is not valid JSON (") + error.what() +
                                   "); threads and channels are shown by id"});
        info.document = json();
        return;
    }
    // Valid JSON may still be an array or a bare value, and the member lookups below need an
    // object. The document is reset to null, as after a failed parse.
    if (!info.document.is_object()) {
        diagnostics.push_back({source, textOffset, "the system-information document is not a JSON object"});
        info.document = json();
        return;
    }
    MemberReader reader{info.document, textOffset, diagnostics, source};
    reader.text("hostName", true, info.hostName);
    reader.text("hostVersion", true, info.hostVersion);
    reader.text("signals", false, info.signals);
    reader.word("clockRate", info.clockRate);
    reader.word("udpPort", info.udpPort);
    reader.size("bufferSize", info.bufferSize);
    reader.flag("testServerActive", info.testServerActive);
    reader.word("testServerPort", info.testServerPort);
    // The task array goes before the id maps, so that its names are in place when readIdMaps fills
    // in the ids it did not list.
    readTasks(reader, info);
    readIdMaps(reader, utf8, info);
    readSubsystems(reader, info);
}

} // namespace xdiag_reader
