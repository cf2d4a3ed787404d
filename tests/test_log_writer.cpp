// The TRC1 log writer and its scrambler: header layout, the scrambled block and parts, the state carried from the
// header through every append, and what a failed stream, lock or build leaves behind.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_objects.h"
#include "record_walker.h"
#include "xdiag.h"

using xdiag_test::MemoryStream;
using xdiag_test::read32;
using xdiag_test::Record;
using xdiag_test::walk_part;
using xdiag_test::without_library_records;

namespace {

// The high bit is set, so the value is negative as an int32_t. It counts as a failure wherever a
// status is tested with `< 0`, and the failure tests compare it exactly to see that the stream's
// own status comes back unchanged.
constexpr int32_t kInjected = static_cast<int32_t>(0x80ff0077);
// Four bytes of magic and thirteen 4-byte words: 4 + 13 * 4 = 56. These bytes are not scrambled,
// so the seed can be read straight from them.
constexpr size_t kHeaderSize = 56;
constexpr size_t kHeaderWrites = 14; // the magic and thirteen words, one write each

xdiag_trace_system& sys() { return __xdiag_trace_system; }

xdiag_trace_channel channel = {1, 7, 3, 0, 1, "test/log", "log writer tests"};

// The format's scrambler spelled out with its constants, independent of the library's implementation.
void reference_scramble(uint32_t& state, std::vector<uint8_t>& bytes)
{
    for (uint8_t& byte : bytes) {
        // The key is the top byte of the state before it steps. Seed 0 therefore leaves the first
        // byte as it is, and the second is keyed with 0x3c, the top byte of 1013904223.
        byte = uint8_t(byte ^ ((state >> 24) & 0xff));
        // Unsigned arithmetic wraps modulo 2^32, which the sequence depends on. The data never
        // enters the state, so the state after n bytes follows from the start value and n alone.
        state = state * 1664525u + 1013904223u;
    }
}

// The state after `steps` bytes of any content. Zeros serve as well as real data because the step
// ignores the bytes; `state` is a copy, so the caller's value stays as it was.
uint32_t advanced(uint32_t state, size_t steps)
{
    std::vector<uint8_t> zeros(steps, 0);
    reference_scramble(state, zeros);
    return state;
}

// Everything behind the header, descrambled with the seed word of the file.
std::vector<uint8_t> descrambled_body(const std::vector<uint8_t>& file)
{
    // EXPECT only records the failure and carries on, so the check below is still needed: forming
    // begin() + 56 on a shorter file would be undefined.
    EXPECT_GE(file.size(), kHeaderSize);
    if (file.size() < kHeaderSize) {
        return {};
    }
    uint32_t state = read32(file.data() + XDIAG_LOG_SEED_OFFSET);
    std::vector<uint8_t> body(file.begin() + kHeaderSize, file.end());
    // One pass covers the block and every part behind it, because the writer never restarts the
    // state between them. A single byte missing in the middle would garble everything after it.
    reference_scramble(state, body);
    return body;
}

// Returns a copy, so a test can keep it and compare it after later calls have used or rebuilt the
// library's own block. Without a block the result is empty.
std::vector<uint8_t> current_block()
{
    int32_t size = 0;
    const uint8_t* block = nullptr;
    EXPECT_GE(xdiag_trace_getSystemInfo(&size, &block), 0);
    return block == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(block, block + size);
}

// Message records numbered from `first`, each text "record <n>", until the writer has reached part `writeIndex`
// and put one record there.
int emit_until_part(int first, int32_t writeIndex)
{
    int n = first;
    while (sys().writeIndex != writeIndex) {
        xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, ("record " + std::to_string(n++)).c_str());
    }
    return n;
}

// Read before and after a recording, this tells whether the upper 32 bits moved in between, which
// would have put an extra time-sync record into it.
uint32_t counter_high()
{
    uint64_t now = 0;
    xdiag_trace_getTime64(&now);
    return uint32_t(now >> 32);
}

// The records from `from` on with their time words, time-sync sequence numbers and anchor readings cleared: what
// two recordings of the same calls share.
std::vector<uint8_t> without_times(std::vector<uint8_t> bytes, size_t from)
{
    for (const Record& record : walk_part(bytes.data() + from, bytes.size() - from)) {
        // Record offsets count from the start of the walk, not from the start of `bytes`, so
        // `from` has to be added back.
        uint8_t* const at = bytes.data() + from + record.offset;
        std::memset(at + 4, 0, 4);
        if (record.type == XDIAG_RECORD_TIMESYNC) {
            std::memset(at + 8, 0, 8);
        }
        // The anchor's counter reading and real-time clock.
        if (record.type == XDIAG_RECORD_TIME_ANCHOR) {
            std::memset(at + 16, 0, 16);
        }
    }
    return bytes;
}

// The numbers of the message records in a descrambled run of parts; a broken frame fails the walk.
std::vector<int> record_numbers(const std::vector<uint8_t>& parts)
{
    std::vector<int> numbers;
    for (const Record& record : without_library_records(walk_part(parts.data(), parts.size()))) {
        const std::string text = record.text();
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test and not a search.
        EXPECT_EQ(text.rfind("record ", 0), 0u) << text;
        // The prefix "record " is seven characters long, so "record 12" gives 12. Text without a
        // number there makes stoi throw, which also fails the test.
        numbers.push_back(std::stoi(text.substr(7)));
    }
    return numbers;
}

// Half open like the result of emit_until_part: range(0, 3) is 0, 1, 2, and equal bounds give an
// empty list.
std::vector<int> range(int first, int end)
{
    std::vector<int> numbers;
    for (int n = first; n < end; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

// Sizes of the filled parts in the order the drain will hand them out.
std::vector<uint32_t> filled_sizes_in_drain_order()
{
    std::vector<uint32_t> sizes;
    for (int step = 1; step <= XDIAG_BUFFER_PARTS; ++step) {
        // The part after the write part is the oldest and the write part itself comes last, at
        // step 4. With writeIndex 1 the order is 2, 3, 0, 1. The mask wraps the index only as long
        // as there are four parts.
        const xdiag_trace_buffer& part = sys().buffers[(sys().writeIndex + step) & 3];
        // A part whose cursor still stands at its beginning holds nothing and adds no entry, so
        // the length of the result is the number of filled parts.
        if (part.cursor != part.begin) {
            sizes.push_back(uint32_t(part.cursor - part.begin));
        }
    }
    return sizes;
}

// ---- Scrambler ----------------------------------------------------------------------------------------------

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed)
{
    // The standard fixes the output of mt19937 for a given seed, so a failing input is the same on
    // every run and platform.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) {
        byte = uint8_t(generator());
    }
    return bytes;
}

TEST(Scrambler, FollowsTheFormatsKeystream)
{
    // The seeds include both ends of the range and the lone top bit, where signed or wider
    // arithmetic in the library would part from the reference.
    for (uint32_t seed : {0u, 1u, 0x12345678u, 0xffffffffu, 0x80000000u}) {
        const std::vector<uint8_t> input = random_bytes(1000, seed);
        std::vector<uint8_t> expected = input;
        uint32_t expectedState = seed;
        reference_scramble(expectedState, expected);

        std::vector<uint8_t> output(input.size());
        uint32_t state = seed;
        xdiag_trace_scramble(&state, input.data(), output.data(), input.size());
        EXPECT_EQ(output, expected) << "seed " << seed;
        EXPECT_EQ(state, expectedState) << "seed " << seed;
    }
}

TEST(Scrambler, FirstKeyIsTheTopByteOfTheSeed)
{
    uint32_t state = 0xab000000u;
    // Scrambling a zero byte leaves the bare key in it.
    uint8_t byte = 0;
    xdiag_trace_scramble(&state, &byte, &byte, 1);
    EXPECT_EQ(byte, 0xab);
    // The state steps once even for the last byte of a run. Here it becomes 0xeb6ef35f, so a
    // following byte would be keyed with 0xeb.
    EXPECT_EQ(state, 0xab000000u * 1664525u + 1013904223u);
}

TEST(Scrambler, SplitRunsCarryTheState)
{
    const std::vector<uint8_t> input = random_bytes(257, 99);
    std::vector<uint8_t> whole(257);
    uint32_t wholeState = 0xdeadbeef;
    xdiag_trace_scramble(&wholeState, input.data(), whole.data(), 257);

    std::vector<uint8_t> split(257);
    uint32_t splitState = 0xdeadbeef;
    // The cut leaves one byte for the second call. That byte comes out right only if the first
    // call stored its final state, which is what lets the log be scrambled in chunks.
    xdiag_trace_scramble(&splitState, input.data(), split.data(), 256);
    xdiag_trace_scramble(&splitState, input.data() + 256, split.data() + 256, 1);
    EXPECT_EQ(split, whole);
    EXPECT_EQ(splitState, wholeState);
}

TEST(Scrambler, TwiceFromTheSameStateRestoresAndInPlaceMatchesCopy)
{
    const std::vector<uint8_t> input = random_bytes(300, 5);
    std::vector<uint8_t> copy(input.size());
    uint32_t copyState = 77;
    xdiag_trace_scramble(&copyState, input.data(), copy.data(), copy.size());

    std::vector<uint8_t> inPlace = input;
    uint32_t inPlaceState = 77;
    xdiag_trace_scramble(&inPlaceState, inPlace.data(), inPlace.data(), inPlace.size());
    EXPECT_EQ(inPlace, copy);
    EXPECT_EQ(inPlaceState, copyState);
    // Without this, a scrambler that changed nothing would pass both the comparison with the copy
    // and the restoring below.
    EXPECT_NE(inPlace, input);

    // Exclusive-or undoes itself when the keys are the same, so the run back must start from 77
    // again and not from the state the first run ended with.
    uint32_t again = 77;
    xdiag_trace_scramble(&again, inPlace.data(), inPlace.data(), inPlace.size());
    EXPECT_EQ(inPlace, input);
}

TEST(Scrambler, NothingToDoLeavesTheStateAndNullsAreIgnored)
{
    uint32_t state = 1234;
    uint8_t byte = 9;
    xdiag_trace_scramble(&state, &byte, &byte, 0);
    EXPECT_EQ(state, 1234u);
    // A null for any of the three pointers makes the call do nothing: neither the state nor the
    // byte may move, even though one byte was asked for.
    xdiag_trace_scramble(nullptr, &byte, &byte, 1);
    xdiag_trace_scramble(&state, nullptr, &byte, 1);
    xdiag_trace_scramble(&state, &byte, nullptr, 1);
    EXPECT_EQ(state, 1234u);
    EXPECT_EQ(byte, 9);
}

// ---- Header and block ---------------------------------------------------------------------------------------

class LogWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The buffer goes into the fixture's own memory, and every test starts with it empty. The
        // block is there only after xdiag_trace_ready, so its copy is taken last.
        ASSERT_EQ(xdiag_trace_init(sizeof memory_, memory_), 0);
        ASSERT_GE(xdiag_trace_ready(), 0);
        block_ = current_block();
        // With 256 bytes or fewer the block would go out in one write, and the tests could not
        // tell a state carried between chunks from one restarted for each.
        ASSERT_GT(block_.size(), 256u) << "the block is written in several chunks";
    }
    // Runs also when an ASSERT has left the test early, so an armed fault cannot reach into the
    // next test.
    void TearDown() override { xsys_fault_clear(); }

    // The same records again in a freshly built buffer, so one test can run several ways of writing over parts
    // of the same layout: only the times and sequence numbers differ.
    void rebuild_with_records_up_to_part(int32_t writeIndex)
    {
        ASSERT_EQ(xdiag_trace_init(sizeof memory_, memory_), 0);
        emit_until_part(0, writeIndex);
    }

    // Static, because the library is still set up over this memory when a fixture object is gone.
    // At 1024 bytes for four parts, a few records are enough to move on to the next one.
    alignas(16) static inline uint8_t memory_[1024];
    std::vector<uint8_t> block_;
};

TEST_F(LogWriter, EmptyBufferGivesHeaderAndBlockOnly)
{
    MemoryStream out;
    EXPECT_EQ(xdiag_trace_saveLog(out.get()), 0);
    const std::vector<uint8_t> file = out.bytes();
    // Empty parts leave no trace in the file, not even an empty write at the end.
    ASSERT_EQ(file.size(), kHeaderSize + block_.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "TRC1");
}

TEST_F(LogWriter, SeedWordDescramblesTheBlockAndTheCacheStaysIntact)
{
    MemoryStream out;
    uint32_t state = 0;
    ASSERT_GE(xdiag_trace_writeLogHeader(out.get(), &state), 0);
    const std::vector<uint8_t> file = out.bytes();
    ASSERT_EQ(file.size(), kHeaderSize + block_.size());
    const std::vector<uint8_t> body = descrambled_body(file);
    EXPECT_EQ(read32(body.data()), XDIAG_SYSINFO_TAG);
    EXPECT_EQ(body, block_);
    EXPECT_EQ(current_block(), block_) << "the cached block is scrambled through a copy";

    const uint32_t seed = read32(file.data() + XDIAG_LOG_SEED_OFFSET);
    // The caller gets back the state as it stands behind the block, not the seed. An append has to
    // go on from there to fit the single pass that descrambles the file.
    EXPECT_EQ(state, advanced(seed, block_.size()));
    EXPECT_NE(std::vector<uint8_t>(file.begin() + kHeaderSize, file.end()), block_) << "the block is scrambled";
}

TEST_F(LogWriter, HeaderWordsAreFreshEveryTime)
{
    MemoryStream first;
    MemoryStream second;
    uint32_t state = 0;
    ASSERT_GE(xdiag_trace_writeLogHeader(first.get(), &state), 0);
    ASSERT_GE(xdiag_trace_writeLogHeader(second.get(), &state), 0);
    const std::vector<uint8_t> a = first.bytes();
    const std::vector<uint8_t> b = second.bytes();
    // The comparison starts behind the magic, which is the same in both files.
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 4, a.begin() + kHeaderSize),
              std::vector<uint8_t>(b.begin() + 4, b.begin() + kHeaderSize));
    // The scrambled blocks differ with their seeds, yet both must give the same plain bytes.
    EXPECT_EQ(descrambled_body(a), descrambled_body(b));
}

// Each word is two values of 0 to 32767 from rand(), the first shifted by 16, exclusive-or a counter reading taken
// during the call: with rand() replayed from the same seed, every word gives back such a reading.
TEST_F(LogWriter, HeaderWordsAreTwoFifteenBitRandomValuesOverTheCounter)
{
    constexpr unsigned kSeed = 20240613;
    std::srand(kSeed);
    // Two draws per word, in the order the header takes them: values[2 * i] for the upper half and
    // values[2 * i + 1] for the lower.
    std::vector<uint32_t> values(2 * XDIAG_LOG_HEADER_WORDS);
    for (uint32_t& value : values) {
        value = uint32_t(std::rand()) % 32768u;
    }
    MemoryStream out;
    uint32_t state = 0;
    uint64_t before = 0;
    uint64_t after = 0;
    // The sequence is started again so that the header draws the same values as the loop above.
    // Any other rand() call between here and the header would shift every word.
    std::srand(kSeed);
    xdiag_trace_getTime64(&before);
    ASSERT_GE(xdiag_trace_writeLogHeader(out.get(), &state), 0);
    xdiag_trace_getTime64(&after);
    const std::vector<uint8_t> file = out.bytes();
    for (int i = 0; i < XDIAG_LOG_HEADER_WORDS; ++i) {
        const uint32_t word = read32(file.data() + 4 + 4 * i);
        // The random part leaves bits 15 and 31 clear, as each value has only fifteen bits. Taking
        // it out by exclusive-or leaves the low 32 bits of the counter.
        const uint32_t counter = word ^ (values[2 * i] << 16 | values[2 * i + 1]);
        // Both differences are taken modulo 2^32, so the range holds even if the low half passes
        // zero during the call. With before at 0xfffffff0, a reading of 5 and after at 0x10, this
        // compares 0x15 with 0x20.
        EXPECT_LE(counter - uint32_t(before), uint32_t(after - before)) << "word " << i;
    }
}

// The header call takes a null state and merely does not report it, whereas an append refuses one.
TEST_F(LogWriter, NullStateStillWritesTheHeader)
{
    MemoryStream out;
    ASSERT_GE(xdiag_trace_writeLogHeader(out.get(), nullptr), 0);
    EXPECT_EQ(descrambled_body(out.bytes()), block_);
}

// ---- Parts --------------------------------------------------------------------------------------------------

TEST_F(LogWriter, FourFilledPartsAreSavedOldestFirstWithoutAFifthDrain)
{
    const int end = emit_until_part(0, 3);
    ASSERT_EQ(sys().writeIndex, 3);
    // Taken before the save, because draining empties the parts and their sizes could not be read
    // afterwards.
    const std::vector<uint32_t> sizes = filled_sizes_in_drain_order();
    ASSERT_EQ(sizes.size(), 4u);

    MemoryStream out;
    EXPECT_EQ(xdiag_trace_saveLog(out.get()), 0);
    const std::vector<uint8_t> body = descrambled_body(out.bytes());
    ASSERT_GT(body.size(), block_.size());
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + block_.size()), block_);
    const std::vector<uint8_t> parts(body.begin() + block_.size(), body.end());
    EXPECT_EQ(record_numbers(parts), range(0, end));

    // A part may hold a further time-sync record where the counter's upper half moved on (a slow run does that),
    // so each part's opening is looked at where the part begins.
    ASSERT_EQ(size_t(sizes[0]) + sizes[1] + sizes[2] + sizes[3], parts.size()) << "the parts follow each other";
    size_t at = 0;
    for (const uint32_t size : sizes) {
        EXPECT_EQ(read32(parts.data() + at), XDIAG_TIMESYNC_WORD) << "every part opens with a time-sync record";
        at += size;
    }
    EXPECT_EQ(sys().readIndex, 3) << "a fifth drain would have found nothing and cleared readIndex";
}

TEST_F(LogWriter, HeaderAndAppendsMatchOneSave)
{
    // Run both ways over the same records: save, record them again, then append. A record made as the counter's
    // upper half moves on carries a time-sync record, which one recording would have and the other not (a slow
    // run meets that): such a try is made again.
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    // At most four tries. The last is compared whatever the counter did, so the loop ends even on
    // a machine where every try meets a change.
    for (int attempt = 0;; ++attempt) {
        const uint32_t high = counter_high();
        rebuild_with_records_up_to_part(2);
        MemoryStream whole;
        ASSERT_EQ(xdiag_trace_saveLog(whole.get()), 0);
        // The save has drained the parts, so the same records have to be made again before the
        // second way of writing can be tried.
        rebuild_with_records_up_to_part(2);

        MemoryStream pieces;
        uint32_t state = 0;
        ASSERT_GE(xdiag_trace_writeLogHeader(pieces.get(), &state), 0);
        ASSERT_EQ(xdiag_trace_appendLog(pieces.get(), &state), 0);
        // The size comparison below would show any byte that this call added.
        ASSERT_EQ(xdiag_trace_appendLog(pieces.get(), &state), 0) << "nothing left: writes nothing";
        a = descrambled_body(whole.bytes());
        b = descrambled_body(pieces.bytes());
        if (counter_high() == high || attempt == 3) {
            break;
        }
    }
    ASSERT_GT(a.size(), block_.size());
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + block_.size(), b.begin()));
    // The two recordings were made at different times, so only the fields that do not depend on
    // time are compared. The blocks come from the same cache and are compared whole above.
    EXPECT_EQ(without_times(a, block_.size()), without_times(b, block_.size()));
}

TEST_F(LogWriter, StateRunsOnAcrossAppends)
{
    MemoryStream out;
    uint32_t state = 0;
    ASSERT_GE(xdiag_trace_writeLogHeader(out.get(), &state), 0);
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        // Goes two parts further each round and wraps, for example from 3 to 1. As n runs on
        // through the rounds, the whole file must hold one unbroken sequence of numbers.
        n = emit_until_part(n, (sys().writeIndex + 2) & 3);
        const std::vector<uint32_t> sizes = filled_sizes_in_drain_order();
        size_t total = 0;
        for (uint32_t size : sizes) {
            total += size;
        }
        // An append moves the state by exactly the bytes it drains. The expected value must be
        // worked out before the call, which overwrites `state`.
        const uint32_t expected = advanced(state, total);
        ASSERT_EQ(xdiag_trace_appendLog(out.get(), &state), 0);
        EXPECT_EQ(state, expected) << "round " << round;
    }
    const std::vector<uint8_t> body = descrambled_body(out.bytes());
    ASSERT_GE(body.size(), block_.size());
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + block_.size()), block_);
    EXPECT_EQ(record_numbers(std::vector<uint8_t>(body.begin() + block_.size(), body.end())), range(0, n));
}

TEST_F(LogWriter, AppendWithoutStreamOrStateDrainsNothing)
{
    emit_until_part(0, 1);
    const std::vector<uint32_t> sizes = filled_sizes_in_drain_order();
    MemoryStream out;
    uint32_t state = 5;
    // The arguments are checked before anything is drained. Otherwise a refused call would lose
    // the records it had already taken out.
    EXPECT_EQ(xdiag_trace_appendLog(nullptr, &state), XSYS_E_INVALID);
    EXPECT_EQ(xdiag_trace_appendLog(out.get(), nullptr), XSYS_E_INVALID);
    EXPECT_EQ(state, 5u);
    EXPECT_EQ(filled_sizes_in_drain_order(), sizes);
}

// ---- Library states -----------------------------------------------------------------------------------------

TEST(LogWriterStates, InitialisedButNotReadyHasNoBlock)
{
    // xdiag_trace_ready is left out on purpose: records can be made after init alone, but there is
    // no block to write yet.
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "record 0");
    MemoryStream out;
    uint32_t state = 0;
    EXPECT_GE(xdiag_trace_writeLogHeader(out.get(), &state), 0);
    EXPECT_EQ(out.bytes().size(), kHeaderSize);
    EXPECT_EQ(state, read32(out.bytes().data() + XDIAG_LOG_SEED_OFFSET)) << "no block: the state is the seed";

    EXPECT_EQ(xdiag_trace_appendLog(out.get(), &state), 0);
    const std::vector<uint8_t> body = descrambled_body(out.bytes());
    ASSERT_GE(body.size(), 4u);
    EXPECT_EQ(read32(body.data()), XDIAG_TIMESYNC_WORD) << "the part follows the header words directly";
    EXPECT_EQ(record_numbers(body), range(0, 1));
}

TEST(LogWriterStates, SaveWithoutBlockStillSavesTheParts)
{
    ASSERT_EQ(xdiag_trace_init(1024, nullptr), 0);
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "record 0");
    MemoryStream out;
    EXPECT_EQ(xdiag_trace_saveLog(out.get()), 0);
    EXPECT_EQ(record_numbers(descrambled_body(out.bytes())), range(0, 1));
}

// The test makes no init call, so it holds only if nothing earlier in the process has initialised
// the library. The header reports the state after writing its words; an append in the same state
// finds nothing to drain and succeeds.
TEST(LogWriterStates, NotInitialisedWritesTheHeaderWordsAndReportsIt)
{
    MemoryStream out;
    uint32_t state = 0;
    EXPECT_EQ(xdiag_trace_writeLogHeader(out.get(), &state), XDIAG_E_NOT_INITIALIZED);
    EXPECT_EQ(out.bytes().size(), kHeaderSize);
    EXPECT_EQ(xdiag_trace_appendLog(out.get(), &state), 0);
    EXPECT_EQ(out.bytes().size(), kHeaderSize);

    MemoryStream saved;
    EXPECT_EQ(xdiag_trace_saveLog(saved.get()), XDIAG_E_NOT_INITIALIZED);
    EXPECT_EQ(saved.bytes().size(), kHeaderSize);
}

// ---- Rebuilds while a log is written ------------------------------------------------------------------------

// A rebuild on another thread between an append's drain and its write would free or clear the part under the
// writer; it waits for the write instead, so every appended part arrives whole and in order.
TEST(LogWriterRebuild, RebuildsDuringAppendsLeaveEveryAppendedPartWhole)
{
    constexpr int kRounds = 3000;
    constexpr int kRecordsPerRound = 150;
    ASSERT_GE(xdiag_trace_ready(), 0);
    ASSERT_EQ(xdiag_trace_init(64 * 1024, nullptr), 0);
    MemoryStream log;
    uint32_t state = 0;
    ASSERT_GE(xdiag_trace_writeLogHeader(log.get(), &state), 0);
    // Measured from the stream, as this test has no fixture to hold a copy of the block. It is
    // right only because nothing has been appended yet.
    const size_t blockSize = log.size() - kHeaderSize;

    std::atomic<bool> producing{true};
    std::thread producer([&] {
        int n = 0;
        // The size alternates between 128 KiB and 64 KiB, starting with the one not in use, so
        // every rebuild asks for a different size than the buffer has.
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kRecordsPerRound; ++i) {
                xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, ("record " + std::to_string(n++)).c_str());
            }
            (void)xdiag_trace_init(round % 2 == 0 ? 128 * 1024 : 64 * 1024, nullptr);
        }
        producing = false;
    });
    int failed = 0;
    // Only this thread touches `log` and `state`, so neither needs a lock. What the two threads
    // contend for is the library's buffer.
    while (producing) {
        failed += xdiag_trace_appendLog(log.get(), &state) < 0;
    }
    producer.join();
    // Takes what may have been left between the last append of the loop and the end of the
    // producer.
    failed += xdiag_trace_appendLog(log.get(), &state) < 0;
    EXPECT_EQ(failed, 0);

    const std::vector<uint8_t> body = descrambled_body(log.bytes());
    ASSERT_GE(body.size(), blockSize);
    const std::vector<int> numbers = record_numbers(std::vector<uint8_t>(body.begin() + blockSize, body.end()));
    ASSERT_FALSE(numbers.empty());
    for (size_t i = 1; i < numbers.size(); ++i) {
        // Numbers must rise but may have gaps, since a rebuild drops records that no append had
        // drained yet. A repeated or late part would break the order.
        ASSERT_LT(numbers[i - 1], numbers[i]) << "parts out of order or repeated at record " << i;
    }
    EXPECT_LT(numbers.back(), kRounds * kRecordsPerRound);
}

// ---- Handing the bytes to the system ------------------------------------------------------------------------

// File streams, closed on every way out of a test.
struct FileStream {
    // A constructor cannot use ASSERT, which returns from the function, so after a failed open
    // `stream` may stay null and the test has to check it.
    explicit FileStream(const char* path, const char* mode) { EXPECT_EQ(xstd_fileStream_open(&stream, path, mode), 0); }
    ~FileStream() { xstd_stream_close(stream); }
    // A copy would close the same stream a second time.
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    xstd_stream* stream = nullptr;
};

// Reads through a separate handle, so it sees only what has left the writer's stream buffer. A
// missing or unreadable file gives an empty vector.
std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A log far smaller than a stream buffer must still meet the full device inside the call that wrote it.
TEST_F(LogWriter, EveryLogCallOnAFullDeviceFails)
{
    // The three calls have different signatures. Lambdas without captures convert to one function
    // pointer type, so a single loop can run them all.
    const struct {
        const char* name;
        int32_t (*call)(xstd_stream*);
    } calls[] = {
        {"header", [](xstd_stream* s) { uint32_t state = 0; return xdiag_trace_writeLogHeader(s, &state); }},
        {"save", [](xstd_stream* s) { return xdiag_trace_saveLog(s); }},
        {"append", [](xstd_stream* s) { uint32_t state = 0; return xdiag_trace_appendLog(s, &state); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // An append with nothing to drain writes nothing and returns 0, so without a record it
        // would never meet the device.
        xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "small");
        // On Linux this device opens normally and refuses every write for lack of space, so the
        // error can appear only once the bytes are really handed over.
        FileStream full("/dev/full", "wb");
        ASSERT_NE(full.stream, nullptr);
        EXPECT_LT(c.call(full.stream), 0);
    }
}

// What an append acknowledged is in the file while the stream stays open, so the end of the process loses nothing.
TEST_F(LogWriter, AcknowledgedBytesAreInTheFileWhileItStaysOpen)
{
    // A writable array, because mkdtemp puts the generated name over the X characters in place.
    char directory[] = "/tmp/xdiag-log-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/trace.trc";
    {
        FileStream file(path.c_str(), "wb");
        uint32_t state = 0;
        ASSERT_EQ(xdiag_trace_writeLogHeader(file.stream, &state), 0);
        size_t expected = kHeaderSize + block_.size();
        EXPECT_EQ(file_bytes(path).size(), expected);
        for (int round = 0; round < 3; ++round) {
            xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, ("record " + std::to_string(round)).c_str());
            // The previous append emptied the buffer, so the write part holds this round's records
            // alone. Its size is read before the append clears it.
            expected += size_t(sys().writeBuffer->cursor - sys().writeBuffer->begin);
            ASSERT_EQ(xdiag_trace_appendLog(file.stream, &state), 0);
            EXPECT_EQ(file_bytes(path).size(), expected) << "append " << round;
        }
        const std::vector<uint8_t> body = descrambled_body(file_bytes(path));
        ASSERT_GE(body.size(), block_.size());
        EXPECT_EQ(record_numbers(std::vector<uint8_t>(body.begin() + block_.size(), body.end())), range(0, 3));
    }
    unlink(path.c_str());
    rmdir(directory);
}

// ---- Failures -----------------------------------------------------------------------------------------------

// A save over a block of B bytes and parts P1..P4 makes these writes: the magic, thirteen words, ceil(B / 256)
// block chunks, one write per part. Failing write k must leave exactly the bytes of writes 0..k-1.
struct WritePlan {
    // The size of each write in order, so the index of an entry is also the number to give to the
    // fault injection.
    std::vector<size_t> sizes;
    size_t bytes_before(size_t write) const
    {
        size_t total = 0;
        for (size_t i = 0; i < write; ++i) {
            total += sizes[i];
        }
        return total;
    }
};

WritePlan plan_save(size_t blockSize, const std::vector<uint32_t>& parts)
{
    WritePlan plan;
    plan.sizes.assign(kHeaderWrites, 4);
    for (size_t done = 0; done < blockSize; done += 256) {
        // The last chunk takes what is left: a block of 300 bytes gives 256 and 44, one of 512
        // gives two full chunks and no empty third.
        plan.sizes.push_back(blockSize - done < 256 ? blockSize - done : 256);
    }
    plan.sizes.insert(plan.sizes.end(), parts.begin(), parts.end());
    return plan;
}

TEST_F(LogWriter, FailedWriteAtEveryStepReturnsTheStreamsStatus)
{
    emit_until_part(0, 3);
    const std::vector<uint32_t> parts = filled_sizes_in_drain_order();
    ASSERT_EQ(parts.size(), 4u);
    const WritePlan plan = plan_save(block_.size(), parts);
    const size_t blockChunks = plan.sizes.size() - kHeaderWrites - parts.size();
    const size_t firstPart = kHeaderWrites + blockChunks;

    // The cases are the magic, the first, a middle and the last word, the first and last block
    // chunk, and the first and last part.
    const std::vector<size_t> failing = {0, 1, 6, 13, kHeaderWrites, firstPart - 1, firstPart, firstPart + 3};
    for (size_t write : failing) {
        SCOPED_TRACE("failing write " + std::to_string(write));
        // Each failing save may drain parts, so every case starts from four filled ones again.
        rebuild_with_records_up_to_part(3);
        MemoryStream out;
        // The second argument is the number of writes that succeed first, so `write` is the index
        // of the one that fails.
        ASSERT_GE(xsys_fault_inject("stream_write", int32_t(write), 1, kInjected), 0);
        EXPECT_EQ(xdiag_trace_saveLog(out.get()), kInjected);
        xsys_fault_clear();
        EXPECT_EQ(out.bytes().size(), plan.bytes_before(write));
        // The failing part counts as drained because it leaves the buffer before it is written.
        // Failing at firstPart drains one and keeps three; firstPart + 3 drains all four.
        const size_t drained = write < firstPart ? 0 : write - firstPart + 1;
        EXPECT_EQ(filled_sizes_in_drain_order().size(), parts.size() - drained)
            << "a failed header drains nothing; a failed part is lost and the rest stay";
    }
}

TEST_F(LogWriter, FailedAppendHasMovedTheStatePastTheLostPart)
{
    emit_until_part(0, 2);
    const std::vector<uint32_t> parts = filled_sizes_in_drain_order();
    ASSERT_EQ(parts.size(), 3u);
    MemoryStream out;
    uint32_t state = 0x1000;
    // An append writes no header, so write 1 is the second part.
    ASSERT_GE(xsys_fault_inject("stream_write", 1, 1, kInjected), 0);
    EXPECT_EQ(xdiag_trace_appendLog(out.get(), &state), kInjected);
    // A part is scrambled before it is written, so the state has passed both parts although only
    // the first reached the stream. The third was never touched and remains in the buffer.
    EXPECT_EQ(state, advanced(0x1000, parts[0] + parts[1]));
    EXPECT_EQ(out.bytes().size(), parts[0]);
    EXPECT_EQ(filled_sizes_in_drain_order().size(), 1u);
}

TEST_F(LogWriter, FailedLockWaitEndsTheHeaderAfterItsWords)
{
    emit_until_part(0, 1);
    const size_t filled = filled_sizes_in_drain_order().size();
    MemoryStream out;
    // The first wait fails. The file still has its 56 bytes, which shows that the words go out
    // before the lock is taken, and the save stops there.
    ASSERT_GE(xsys_fault_inject("mutex_wait", 0, 1, kInjected), 0);
    EXPECT_EQ(xdiag_trace_saveLog(out.get()), kInjected);
    xsys_fault_clear();
    EXPECT_EQ(out.bytes().size(), kHeaderSize);
    EXPECT_EQ(filled_sizes_in_drain_order().size(), filled) << "nothing drained";
}

TEST_F(LogWriter, FailedBuildEndsTheHeaderAndTheNextSaveBuildsAgain)
{
    emit_until_part(0, 1);
    // A new host name makes the cached block out of date, so the save has to build one, and the
    // fault below strikes that build.
    ASSERT_GE(xdiag_trace_setHostName("rebuilt", "1"), 0);
    MemoryStream out;
    ASSERT_GE(xsys_fault_inject("vector", 0, 1, kInjected), 0);
    EXPECT_EQ(xdiag_trace_saveLog(out.get()), kInjected);
    xsys_fault_clear();
    EXPECT_EQ(out.bytes().size(), kHeaderSize);
    EXPECT_EQ(filled_sizes_in_drain_order().size(), 2u) << "nothing drained";

    MemoryStream again;
    EXPECT_EQ(xdiag_trace_saveLog(again.get()), 0);
    const std::vector<uint8_t> body = descrambled_body(again.bytes());
    // Fetched again, because block_ still holds the copy from SetUp with the old host name.
    const std::vector<uint8_t> block = current_block();
    ASSERT_GE(body.size(), block.size());
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + block.size()), block);
    // The JSON text starts behind the first eight bytes of the block, the first four of which are
    // the tag word.
    const std::string json(block.begin() + 8, block.end());
    EXPECT_NE(json.find("\"rebuilt\""), std::string::npos);
}

} // namespace
