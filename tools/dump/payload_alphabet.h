// Where the characters of a record's payload, as the text output prints it, come from: the record's own texts
// (printed as they are or escaped), and the words, numbers and punctuation the output adds for the record's kind.
// --grep uses it to settle a literal text against most records without printing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log_model.h"

namespace xdiag_dump {

// The kinds of payload whose added characters differ; Unbounded for records the output prints by rules of
// their own (anchors, name records, deferred messages with a presentation that prints any character).
enum class PayloadWords {
    TimeSync, Message, Operation, Variable, FloatVariable, NetworkData, Timeline, Span, Raw,
    Deferred, DeferredFloat, DeferredBool, DeferredFloatBool, // by the arguments' kinds
    Unbounded
};
constexpr size_t kPayloadWordsCount = size_t(PayloadWords::Unbounded);

// Words the fields of a record add, as bits: which fields it has decides them.
constexpr unsigned kTextWords = 1u << 0;
constexpr unsigned kCutWords = 1u << 1;
constexpr unsigned kIdWords = 1u << 2;
constexpr unsigned kPairWords = 1u << 3;
constexpr unsigned kHexWords = 1u << 4;
constexpr unsigned kIdentityWords = 1u << 5;
constexpr size_t kFieldWordsCount = 6;

// A literal text against the words the output adds, worked out once for the text and asked per kind and fields.
// The words never hold a byte of 0x80 or above.
class TextAgainstWords {
public:
    // With ignoreCase the text is already folded to lower case.
    TextAgainstWords(const std::string& text, bool ignoreCase);
    // The text's characters that the words of this kind and these fields do not print.
    std::string notPrinted(PayloadWords words, unsigned fieldWords) const;
    // Whether the text could lie wholly within what those words print between the record's quoted texts.
    bool mayLieInWords(PayloadWords words, unsigned fieldWords) const;

private:
    // Which kinds (bit per kind) and which fields (bit per field bit) a fact holds for.
    struct Holders {
        unsigned kinds;
        unsigned fields;
        bool holds(PayloadWords words, unsigned fieldWords) const
        {
            return (kinds >> unsigned(words) & 1u) != 0 || (fields & fieldWords) != 0;
        }
    };
    struct Pair {
        Holders inWord; // the two characters side by side within a word
        Holders ends;   // a word or number ends with the first
        Holders starts; // a word or number begins with the second
    };
    std::string characters_; // distinct, in order
    std::vector<Holders> printed_;
    std::vector<Pair> pairs_;
};

// A run of the record's own bytes that the output may print as characters, as stored (before escapes). For every
// kind but the deferred ones each run is exactly one text the output prints in quotes, or a fixed part that prints
// either so or in hex; a deferred message's runs are its format and arguments, from which its text is made.
struct TextRun {
    const uint8_t* bytes;
    size_t length;
    // The bytes print as a text only when all are printable but for tabs (else in hex): the only escapes then are
    // `\"`, `\\` and `\t`.
    bool printableOnly;
};

// Upper bound on the runs a record hands out; a record with more is Unbounded.
constexpr size_t kMaxTextRuns = 64;

struct PayloadSources {
    PayloadWords words = PayloadWords::Unbounded;
    unsigned fieldWords = 0;
    TextRun runs[kMaxTextRuns];
    size_t runCount = 0;
    // The runs are the quoted texts themselves (all kinds but the deferred ones).
    bool quotedWithinRuns = false;
    // The values of the id fields the output prints (`id=675`), in no particular order.
    uint32_t ids[kMaxTextRuns];
    size_t idCount = 0;
    std::vector<uint8_t> fixed; // a raw record's fixed part in order, reused from record to record
};

// Fills `sources` for the record; it allocates only to let the copy of a fixed part grow.
void payloadSources(const xdiag_reader::Record& record, PayloadSources& sources);

// How a run prints within its quotes: not at all (a fixed part that prints in hex), as its bytes, or with escapes.
enum class RunPrint { Not, AsBytes, Escaped };
RunPrint runPrint(const TextRun& run);
// Whether a match in the run's printed form may begin within the tail of an escape (`n` of `\n`, `f` of `\x1f`).
bool mayBeginInEscape(const TextRun& run, char first);
// Whether the run can print `c` (a character below 0x80), as itself or within the escape of another byte.
bool mayPrint(const TextRun& run, char c);

} // namespace xdiag_dump
