// Tests of the log reader: logs the library writes read back record by record, lost records counted from the
// time-sync sequence numbers, the system-information document, and damaged files that must be reported with
// their offset while everything before the damage is still decoded.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_objects.h"
#include "glob_match.h"
#include "log_builder.h"
#include "log_pump.h"
#include "log_reader.h"
#include "log_stream.h"
#include "system_info.h"
#include "xdiag.h"

namespace {

using namespace xdiag_reader;
using xdiag_test::bytes_of;
using xdiag_test::FieldSpec;
using xdiag_test::joined;
using xdiag_test::MemoryStream;
using xdiag_test::PartBuilder;
using xdiag_test::system_info_block;
using xdiag_test::trc1_file;
using xdiag_test::words_of;

Log read(const std::vector<uint8_t>& file) { return readLogFile(file.data(), file.size()); }

// Renders each diagnostic as one line with its offset, for the message of a failed assertion. A
// log without diagnostics gives an empty string.
std::string diagnosticsText(const Log& log)
{
    std::string text;
    for (const Diagnostic& diagnostic : log.diagnostics) {
        text += "offset " + std::to_string(diagnostic.offset) + ": " + diagnostic.message + "\n";
    }
    return text;
}

// The records of the test's own calls: not the library's time-sync, anchor and name records.
std::vector<const Record*> contentRecords(const Log& log)
{
    // These are pointers into log.records, so the log must outlive the result and its record list
    // must not change while they are in use.
    std::vector<const Record*> records;
    for (const Record& record : log.records) {
        // Time-sync records are told by their decoded payload, anchors and names by their record
        // type. A record that decoding left as raw still counts as content.
        if (!std::holds_alternative<TimeSync>(record.payload) && record.type != XDIAG_RECORD_TIME_ANCHOR &&
            record.type != XDIAG_RECORD_NAME) {
            records.push_back(&record);
        }
    }
    return records;
}

// Collects the texts in log order from the records that decoded as messages. A message kept as raw
// would be missing here, so comparing the whole list also shows a failed decode.
std::vector<std::string> messageTexts(const Log& log)
{
    std::vector<std::string> texts;
    for (const Record& record : log.records) {
        if (const auto* message = std::get_if<Message>(&record.payload)) {
            texts.push_back(message->text);
        }
    }
    return texts;
}

// Built from the byte range, not from a C string, so a NUL stored in the field stays in the
// result. That is why callers compare with strings such as std::string("load", 5), whose fifth
// character is the literal's NUL.
std::string fieldString(const Field& field) { return std::string(field.data.begin(), field.data.end()); }

// ---- Logs written by the library ---------------------------------------------------------------------------------

class LibraryLog : public ::testing::Test {
protected:
    // Runs before each test of the fixture: a buffer of 64 KiB, then the channel, the thread's
    // name and the host's name, which the tests expect to read back. A failed ASSERT here is
    // fatal, and gtest then skips the test body.
    void SetUp() override
    {
        ASSERT_GE(xdiag_trace_init(1u << 16, nullptr), 0);
        ASSERT_GE(xdiag_trace_ready(), 0);
        xdiag_trace_channel* descriptors[] = {&channel};
        ASSERT_GE(xdiag_trace_registerChannels(1, descriptors), 0);
        ASSERT_GE(xdiag_traceSetTaskName(xdiag_trace_getCurrentThreadId(), "reader-test"), 0);
        ASSERT_GE(xdiag_trace_setHostName("bench-7", "2.5.1"), 0);
        // Taken last, after all the setup, so it is a lower bound for the time of records that the
        // test body makes. Name records from the setup can be older, which is why the time checks
        // run over contentRecords().
        xdiag_trace_getTime64(&before);
    }

    // Writes the library's present log into memory and returns its bytes. As it also sets `after`,
    // a test must make its records before it calls this.
    std::vector<uint8_t> saved()
    {
        // Read before the save, so it is an upper bound for the time of each record made up to
        // here.
        xdiag_trace_getTime64(&after);
        MemoryStream stream;
        EXPECT_GE(xdiag_trace_saveLog(stream.get()), 0);
        return stream.bytes();
    }

    // Static: the registry keeps its address beyond the test.
    static inline xdiag_trace_channel channel{0, 0, 3, 0, 0, "test/reader", "records for the reader"};
    uint64_t before = 0;
    uint64_t after = 0;
};

TEST_F(LibraryLog, EveryRecordKindReadsBackWithNamesAndTimes)
{
    const uint32_t argument = 0xdeadbeef;
    // The first argument is four bytes given by pointer, the second a text of three bytes, its NUL
    // counted. Both must come back with the same type and the same bytes.
    const xdiag_trace_field arguments[] = {{4, 0x1234, &argument}, {3, XDIAG_FIELD_TEXT, "ab"}};
    const uint32_t object[2] = {0x11111111, 0x22222222};
    const int32_t count = -5;
    const uint8_t packet[] = {1, 2, 3};
    const uint8_t exempt[] = {9, 8, 7};

    // The calls from here to the end of the timeline part make twelve content records, and the
    // checks below index them in this order. A call added or moved here shifts those indexes.
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "plain text");
    xdiag_traceMessageArgs(&channel, "with arguments", 2, arguments);
    xdiag_traceOperation(&channel, 0x11, nullptr, nullptr, nullptr);
    xdiag_traceOperationID(&channel, 0x12, object, 77);
    xdiag_traceOperationName(&channel, 0x13, nullptr, "load", "job-1");
    xdiag_traceVariable(&channel, "count", 0x0005, sizeof count, &count);
    xdiag_traceVariableString8(&channel, "mode", "auto");
    xdiag_traceAllocateFree(&channel, 0xc1, 7, 0x100000002ull, 0x300000004ull, 0x500000006ull);
    xdiag_traceIpData(&channel, 0xa1, 0xb2, 1, XDIAG_FIELD_TEXT, 5, 5, "hello");
    xdiag_traceIpData(&channel, 0xc3, 0xd4, 0, 0x0010, 0x123456789ull, sizeof packet, packet);

    // Room for the timeline's head and, directly behind it, four samples. The array is zeroed and
    // aligned to 8 bytes, and `capacity` must not exceed the four samples that fit.
    alignas(8) unsigned char storage[sizeof(xdiag_trace_timeline) + 4 * sizeof(xdiag_trace_timelineSample)] = {};
    auto* timeline = reinterpret_cast<xdiag_trace_timeline*>(storage);
    timeline->capacity = 4;
    xdiag_traceTimelineStart(&channel, timeline, "exposure");
    uint64_t sampleTimes[3];
    for (int i = 0; i < 3; ++i) {
        // The test reads the clock itself and hands the value over, so that it can later demand
        // the exact time of each sample instead of a range.
        xdiag_trace_getTime64(&sampleTimes[i]);
        xdiag_traceTimelineEvent(&channel, timeline, 10 * (i + 1), &sampleTimes[i]);
    }
    // Copied before the data call, so that the later comparison does not depend on what that call
    // leaves in the structure. Starting the timeline and adding samples make no content record;
    // the data call makes the one that holds all three samples.
    const uint64_t startTime = timeline->startTime;
    xdiag_traceTimelineData(&channel, timeline);
    xdiag_traceRecordDataWithText(&channel, XDIAG_RECORD_EXEMPT, exempt, sizeof exempt, "x");

    // Everything below is checked on what the reader made of the saved bytes, so a mismatch can
    // come from the writing side as well as from the reading side.
    const Log log = read(saved());
    ASSERT_TRUE(log.clean()) << diagnosticsText(log);
    EXPECT_TRUE(log.container);
    EXPECT_EQ(log.info.hostName, "bench-7");
    EXPECT_EQ(log.info.hostVersion, "2.5.1");
    // The library gives the rate in 64 bits, while the document member is compared as 32 bits,
    // hence the cast.
    uint64_t rate = 0;
    xdiag_trace_getTicksPerSecond(&rate);
    EXPECT_EQ(log.info.clockRate, uint32_t(rate));
    EXPECT_EQ(log.info.bufferSize, 1u << 16);
    EXPECT_EQ(log.lost, 0u);
    ASSERT_TRUE(log.firstSequence.has_value());
    EXPECT_EQ(*log.firstSequence, 1u);

    const std::vector<const Record*> records = contentRecords(log);
    // Fatal on a mismatch, since the checks below index this list up to 11. The twelve, two name
    // records and one anchor make the 15 of recordCount, which leaves time-sync records out.
    ASSERT_EQ(records.size(), 12u);
    EXPECT_EQ(log.recordCount, 15u) << "with the name records of the fixture's channel and task, and the anchor";
    for (const Record* record : records) {
        EXPECT_EQ(log.threadName(record->thread), "reader-test");
        EXPECT_EQ(log.channelName(record->channel), "test/reader");
        EXPECT_TRUE(record->timeKnown);
        EXPECT_GE(record->fullTime, before) << "the upper counter half comes from the time-sync record";
        EXPECT_LE(record->fullTime, after);
        EXPECT_GE(log.seconds(record->fullTime), 0.0);
    }
    // The origin is the zero point of the log's seconds, so no content record may lie before it,
    // as the loop above checks.
    EXPECT_EQ(log.seconds(log.originTicks()), 0.0);

    const auto& plain = std::get<Message>(records[0]->payload);
    EXPECT_EQ(plain.text, "plain text");
    EXPECT_FALSE(plain.withArguments);

    const auto& withArguments = std::get<Message>(records[1]->payload);
    EXPECT_EQ(withArguments.text, "with arguments");
    ASSERT_EQ(withArguments.arguments.size(), 2u);
    EXPECT_EQ(withArguments.arguments[0].type, 0x1234);
    // Field data is compared as raw bytes: the value 0xdeadbeef is four bytes in the log's order,
    // and the text "ab" keeps its NUL.
    EXPECT_EQ(withArguments.arguments[0].data, words_of({argument}));
    EXPECT_EQ(withArguments.arguments[1].type, XDIAG_FIELD_TEXT);
    EXPECT_EQ(withArguments.arguments[1].data, bytes_of("ab"));

    const auto& bare = std::get<Operation>(records[2]->payload);
    EXPECT_EQ(bare.code, 0x11u);
    // An operation recorded without an object must come back with no object at all, not with one
    // of two zero words.
    EXPECT_FALSE(bare.object.has_value());
    EXPECT_TRUE(bare.fields.empty());

    const auto& withId = std::get<Operation>(records[3]->payload);
    EXPECT_EQ(withId.code, 0x12u);
    ASSERT_TRUE(withId.object.has_value());
    EXPECT_EQ((*withId.object)[0], 0x11111111u);
    EXPECT_EQ((*withId.object)[1], 0x22222222u);
    ASSERT_EQ(withId.fields.size(), 1u);
    EXPECT_EQ(withId.fields[0].type, XDIAG_FIELD_ID);
    // The id 77 is not part of the fixed part of the record: it travels as a field of its own type
    // behind the code and the two object words.
    EXPECT_EQ(withId.fields[0].data, words_of({77}));

    const auto& named = std::get<Operation>(records[4]->payload);
    ASSERT_EQ(named.fields.size(), 2u);
    EXPECT_EQ(fieldString(named.fields[0]), std::string("load", 5));
    EXPECT_EQ(fieldString(named.fields[1]), std::string("job-1", 6));

    const auto& number = std::get<Variable>(records[5]->payload);
    EXPECT_EQ(number.name, "count");
    EXPECT_EQ(number.value.type, 0x0005);
    ASSERT_TRUE(number.number.has_value());
    EXPECT_EQ(*number.number, -5) << "caller-typed values of 4 bytes read as signed";

    const auto& text = std::get<Variable>(records[6]->payload);
    EXPECT_EQ(text.name, "mode");
    EXPECT_EQ(text.value.type, XDIAG_FIELD_TEXT);
    EXPECT_EQ(fieldString(text.value), std::string("auto", 5));
    EXPECT_FALSE(text.number.has_value());

    EXPECT_EQ(records[7]->type, 0xc1);
    // The first word is the 7 as passed. The three 64-bit values follow split, first their lower
    // halves 2, 4 and 6, then their upper halves 1, 3 and 5: 0x100000002 gives the 2 and the 1.
    EXPECT_EQ(std::get<Raw>(records[7]->payload).words,
              (std::vector<uint32_t>{7, 2, 4, 6, 1, 3, 5}));

    const auto& textData = std::get<NetworkData>(records[8]->payload);
    EXPECT_TRUE(textData.flag);
    // The total is the length the caller passed, 5. The text field itself holds six bytes, as its
    // NUL is stored but not counted in the total.
    EXPECT_EQ(textData.totalLength, 5u);
    EXPECT_EQ(textData.first, 0xa1u);
    EXPECT_EQ(textData.second, 0xb2u);
    EXPECT_EQ(textData.data.type, XDIAG_FIELD_TEXT);
    EXPECT_EQ(textData.data.data, bytes_of("hello"));

    const auto& rawData = std::get<NetworkData>(records[9]->payload);
    EXPECT_FALSE(rawData.flag);
    EXPECT_EQ(rawData.totalLength, 0xffffffffu) << "a total of 33 bits is stored as 0xffffffff";
    EXPECT_EQ(rawData.first, 0xc3u);
    EXPECT_EQ(rawData.second, 0xd4u);
    EXPECT_EQ(rawData.data.type, 0x0010);
    // Data of a type that is not text comes back as exactly the three bytes passed, with no NUL
    // added.
    EXPECT_EQ(rawData.data.data, std::vector<uint8_t>(packet, packet + 3));

    const auto& samples = std::get<Timeline>(records[10]->payload);
    EXPECT_EQ(samples.name, "exposure");
    EXPECT_EQ(samples.batch, 0u);
    EXPECT_EQ(samples.startTime, startTime);
    ASSERT_EQ(samples.samples.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(samples.samples[i].fullTime, sampleTimes[i]);
        EXPECT_EQ(samples.samples[i].value, int32_t(10 * (i + 1)));
    }

    EXPECT_EQ(records[11]->type, XDIAG_RECORD_EXEMPT);
    const auto& exemptRaw = std::get<Raw>(records[11]->payload);
    // The data bytes 9, 8, 7 and the text's 'x' (0x78) fill one little-endian word, 0x78070809.
    // The text's NUL is the fifth byte, fills no word and so lands in the tail.
    EXPECT_EQ(exemptRaw.words, (std::vector<uint32_t>{0x78070809}));
    EXPECT_EQ(exemptRaw.tail, (std::vector<uint8_t>{0}));
}

TEST_F(LibraryLog, HeaderAndAppendsReadAsOneLog)
{
    MemoryStream stream;
    uint32_t state = 0;
    // Hides the fixture's member of the same name, as `after` does below: this test needs a span
    // that covers its own header and appends.
    uint64_t before = 0;
    xdiag_trace_getTime64(&before);
    // The header call sets up `state`, and the appends below carry it on. They must share the one
    // variable, as it is how an append knows what is already written.
    ASSERT_GE(xdiag_trace_writeLogHeader(stream.get(), &state), 0);
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "first append");
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    // Nothing was recorded since the append before, so this one may add neither a record nor a
    // time-sync record. The exact list of texts and the upper bounds below would show it if it
    // did.
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, "second append");
    xdiag_traceOperationID(&channel, 5, nullptr, 6);
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    uint64_t after = 0;
    xdiag_trace_getTime64(&after);
    // Where the counter's upper half moved on meanwhile (a slow run under valgrind does that), the record made
    // after it carries a time-sync record of its own, and an anchor while the clock's rate is not yet known.
    const uint64_t crossed = (after >> 32) != (before >> 32) ? 1u : 0u;

    const Log log = read(stream.bytes());
    ASSERT_TRUE(log.clean()) << diagnosticsText(log);
    EXPECT_EQ(messageTexts(log), (std::vector<std::string>{"first append", "second append"}));
    // Seven are two name records, two messages, one operation and one anchor for each of the two
    // drained parts.
    EXPECT_GE(log.recordCount, 7u)
        << "with the name records of the fixture's channel and task, and the anchor of each drained part";
    EXPECT_LE(log.recordCount, 7u + crossed);
    EXPECT_GE(log.timeSyncCount, 2u) << "each drained part opens with a time-sync record";
    EXPECT_LE(log.timeSyncCount, 2u + crossed);
    EXPECT_EQ(log.lost, 0u);
}

TEST(CutTexts, ReadBackWithoutTheirNulAndAreMarked)
{
    ASSERT_GE(xdiag_trace_init(1u << 20, nullptr), 0); // parts of 256 KiB take the largest records
    const xdiag_trace_channel channel{1, 9, 0, 0, 0, "test/cut", ""};
    // Both strings are longer than the library's limits for texts and names, so the log stores a
    // first part without a NUL, and the reader takes the missing NUL as the sign of a cut.
    const std::string longText(40000, 'a');
    const std::string longName(300, 'n');
    xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, longText.c_str());
    xdiag_traceOperationName(&channel, 1, nullptr, longName.c_str(), nullptr);
    xdiag_traceVariableString8(&channel, longName.c_str(), longText.c_str());
    MemoryStream stream;
    ASSERT_GE(xdiag_trace_saveLog(stream.get()), 0);

    const Log log = read(stream.bytes());
    ASSERT_TRUE(log.clean()) << diagnosticsText(log);
    const std::vector<const Record*> records = contentRecords(log);
    ASSERT_EQ(records.size(), 3u);
    const auto& message = std::get<Message>(records[0]->payload);
    EXPECT_TRUE(message.cut);
    EXPECT_EQ(message.text, longText.substr(0, XDIAG_MAX_TEXT_LENGTH));
    const auto& operation = std::get<Operation>(records[1]->payload);
    // The second name was null, and a null name adds no field, so the operation carries one field.
    ASSERT_EQ(operation.fields.size(), 1u);
    EXPECT_EQ(fieldString(operation.fields[0]), longName.substr(0, XDIAG_MAX_NAME_LENGTH));
    const auto& variable = std::get<Variable>(records[2]->payload);
    EXPECT_TRUE(variable.nameCut);
    EXPECT_EQ(variable.name, longName.substr(0, XDIAG_MAX_NAME_LENGTH));
    EXPECT_EQ(fieldString(variable.value), longText.substr(0, XDIAG_MAX_TEXT_LENGTH));
}

// ---- Lost records ------------------------------------------------------------------------------------------------

TEST(LostRecords, OverwrittenPartsWithoutDrainShowAsTheFirstSequenceNumber)
{
    ASSERT_GE(xdiag_trace_init(1024, nullptr), 0); // parts of 256 bytes; not ready, so the log has no block
    const xdiag_trace_channel channel{1, 9, 0, 0, 0, "test/lost", ""};
    // Far more than 1024 bytes of records, so the ring overwrites its oldest parts several times.
    // Numbered texts show afterwards which messages are left.
    for (int i = 0; i < 100; ++i) {
        xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, ("r" + std::to_string(i)).c_str());
    }
    MemoryStream stream;
    ASSERT_GE(xdiag_trace_saveLog(stream.get()), 0);

    const Log log = read(stream.bytes());
    ASSERT_TRUE(log.clean()) << diagnosticsText(log);
    EXPECT_FALSE(log.info.present);
    // Overwriting before the first save leaves no gap inside the log. The missing records show
    // only in the number with which the log begins.
    EXPECT_EQ(log.lost, 0u) << "the four parts left are consecutive";
    ASSERT_TRUE(log.firstSequence.has_value());
    EXPECT_GT(*log.firstSequence, 1u);
    // Every record the library numbered (the count holds the next number), the anchor that opened each part,
    // overwritten or not, among them.
    EXPECT_EQ(log.recordCount + *log.firstSequence, __xdiag_trace_system.recordCount);
    const std::vector<std::string> texts = messageTexts(log);
    ASSERT_FALSE(texts.empty());
    // Each of the parts left has one time-sync record, which recordCount leaves out, and one
    // anchor, which it counts. The number of time-sync records therefore stands for the number of
    // anchors.
    EXPECT_EQ(log.recordCount, texts.size() + log.timeSyncCount) << "each part holds its anchor and messages";
    for (size_t i = 0; i < texts.size(); ++i) {
        // The messages left must be the newest ones without a hole: with 20 of them, r80 to r99.
        EXPECT_EQ(texts[i], "r" + std::to_string(100 - texts.size() + i));
    }
}

TEST(LostRecords, OverwritesBetweenAppendsAreCountedAtTheNextTimeSync)
{
    ASSERT_GE(xdiag_trace_init(1024, nullptr), 0);
    const xdiag_trace_channel channel{1, 9, 0, 0, 0, "test/lost", ""};
    MemoryStream stream;
    uint32_t state = 0;
    ASSERT_GE(xdiag_trace_writeLogHeader(stream.get(), &state), 0);
    int next = 0;
    // `next` lives outside the loops, so that the second batch goes on with r5 and each text
    // occurs once.
    for (; next < 5; ++next) {
        xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, ("r" + std::to_string(next)).c_str());
    }
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);
    // A hundred messages do not fit into the buffer of 1024 bytes. The oldest of them are
    // overwritten before the next append can write them, and that is the loss this test counts.
    for (; next < 105; ++next) {
        xdiag_traceRecordWithText(&channel, XDIAG_RECORD_MESSAGE, ("r" + std::to_string(next)).c_str());
    }
    ASSERT_GE(xdiag_trace_appendLog(stream.get(), &state), 0);

    const Log log = read(stream.bytes());
    ASSERT_TRUE(log.clean()) << diagnosticsText(log);
    EXPECT_EQ(*log.firstSequence, 1u);
    EXPECT_GT(log.lost, 0u);
    // Numbers start at 1, so the records read, the records lost and 1 give the next number: 50
    // read and 60 lost would make it 111.
    EXPECT_EQ(log.recordCount + log.lost + 1, __xdiag_trace_system.recordCount) << "the anchors are numbered too";
    // The gap sits at the first time-sync record of the second append, with the anchor of its part behind it and
    // then the messages that no overwrite reached, without a hole up to the last.
    size_t gaps = 0;
    for (size_t i = 0; i < log.records.size(); ++i) {
        const auto* sync = std::get_if<TimeSync>(&log.records[i].payload);
        // Skips other records and the time-sync records that follow the one before without a gap,
        // such as those between the parts of the second append.
        if (sync == nullptr || sync->lostBefore == 0) {
            continue;
        }
        ++gaps;
        // The whole loss must sit at this one record. Had the reader split it over several
        // time-sync records, `gaps` below would exceed 1.
        EXPECT_EQ(sync->lostBefore, log.lost);
        // Keeps the two look-aheads below inside the list.
        ASSERT_LT(i + 2, log.records.size());
        EXPECT_EQ(log.records[i + 1].type, XDIAG_RECORD_TIME_ANCHOR);
        std::vector<std::string> behind;
        for (size_t j = i + 2; j < log.records.size(); ++j) {
            if (const auto* message = std::get_if<Message>(&log.records[j].payload)) {
                behind.push_back(message->text);
            }
        }
        ASSERT_FALSE(behind.empty());
        // The message must follow the anchor directly. Were another kind of record in that place,
        // std::get would throw and fail the test.
        EXPECT_EQ(std::get<Message>(log.records[i + 2].payload).text, behind.front());
        for (size_t k = 0; k < behind.size(); ++k) {
            // The last message is r104, and the others count down from it without a hole: with 20
            // behind the gap, they are r85 to r104.
            EXPECT_EQ(behind[k], "r" + std::to_string(105 - behind.size() + k));
        }
    }
    EXPECT_EQ(gaps, 1u);
}

// `between` is the number of records after each time-sync record, `lost` the total the reader must
// report, and `diagnostic` whether the log must count as damaged.
struct SequenceCase {
    const char* name;
    std::vector<uint32_t> sequences; // one time-sync record each, followed by `between` records
    uint32_t between;
    uint64_t lost;
    bool diagnostic;
};

// gtest would otherwise print the case's bytes, padding included.
void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

class SequenceGaps : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceGaps, AreCountedModuloTwoToThe32nd)
{
    const SequenceCase& c = GetParam();
    PartBuilder parts;
    for (uint32_t sequence : c.sequences) {
        // The counter value is the same each time, so the cases differ in their sequence numbers
        // alone and no clock step plays a part.
        parts.timeSync(0x100000000ull, sequence);
        for (uint32_t i = 0; i < c.between; ++i) {
            parts.record(XDIAG_RECORD_MESSAGE, 0, 1, 1, bytes_of("m"));
        }
    }
    // Raw parts without a header and without a document, so a diagnostic can come from the
    // sequence numbers only.
    const Log log = readRawParts(parts.bytes().data(), parts.size(), nullptr, 0);
    EXPECT_EQ(log.lost, c.lost);
    EXPECT_EQ(!log.clean(), c.diagnostic) << diagnosticsText(log);
    EXPECT_EQ(log.firstSequence, c.sequences.front());
}

// The reader expects the last sequence number plus the records since. In "gap" that is 1 + 3 = 4,
// and 10 arrives, so 6 are lost. In "gap_across_wrap", 0xfffffffe + 3 wraps to 1, and 3 arrives,
// so 2 are lost. In "runs_backwards", 13 is expected and 5 arrives: that is a diagnostic and adds
// nothing to the loss, instead of a gap of almost 2^32.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceGaps,
    ::testing::Values(SequenceCase{"consecutive", {1, 4, 7}, 3, 0, false},
                      SequenceCase{"gap", {1, 10}, 3, 6, false},
                      SequenceCase{"two_gaps", {1, 10, 20}, 3, 6 + 7, false},
                      SequenceCase{"across_wrap", {0xfffffffeu, 0x00000001u}, 3, 0, false},
                      SequenceCase{"gap_across_wrap", {0xfffffffeu, 0x00000003u}, 3, 2, false},
                      SequenceCase{"runs_backwards", {10, 5}, 3, 0, true},
                      SequenceCase{"same_number_twice_after_records", {10, 10}, 2, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- System-information document ---------------------------------------------------------------------------------

const char* const kDocument =
    "{\"$type\":\"TraceSystemInfo\",\"hostName\":\"cell-7\",\"hostVersion\":\"4.2\",\"clockRate\":1000,"
    "\"udpPort\":4464,\"bufferSize\":4096,\"testServerActive\":true,\"testServerPort\":81,"
    "\"tasks\":[{\"id\":101,\"name\":\"main\",\"priority\":2},{\"id\":102,\"name\":\"worker\"},"
    "{\"id\":103,\"name\":\"worker\"}],"
    "\"channelIDs\":{\"acq_cycle\":1,\"comm_http_tcp\":40,\"a_b\":41,\"a_b\":42},"
    "\"taskIDs\":{\"main\":101,\"worker\":102,\"worker\":103},"
    "\"subsystems\":[{\"$type\":\"TraceSubsystem\",\"name\":\"vision\",\"path\":\"/opt/v\",\"sync\":true}]}";

SystemInfo parsed(const std::string& text, std::vector<Diagnostic>& diagnostics)
{
    SystemInfo info;
    // The 100 is a made-up position of the document in its log. The tests below expect it added to
    // each diagnostic's offset, so a reader that reported positions within the document would fail
    // them.
    parseSystemInfo(text, 100, info, diagnostics, Diagnostic::Source::Log);
    return info;
}

TEST(SystemInfoDocument, MembersNamesAndRepeatedKeys)
{
    std::vector<Diagnostic> diagnostics;
    const SystemInfo info = parsed(kDocument, diagnostics);
    EXPECT_TRUE(diagnostics.empty());
    EXPECT_EQ(info.hostName, "cell-7");
    EXPECT_EQ(info.hostVersion, "4.2");
    EXPECT_EQ(info.clockRate, 1000u);
    EXPECT_EQ(info.udpPort, 4464u);
    EXPECT_EQ(info.bufferSize, 4096u);
    EXPECT_TRUE(info.testServerActive);
    EXPECT_EQ(info.testServerPort, 81u);
    ASSERT_EQ(info.tasks.size(), 3u);
    EXPECT_EQ(info.tasks[0].priority, 2);
    // A task without a priority keeps the optional empty, so that it can be told from a priority
    // of 0.
    EXPECT_FALSE(info.tasks[1].priority.has_value());
    ASSERT_EQ(info.subsystems.size(), 1u);
    EXPECT_EQ(info.subsystems[0].path, "/opt/v");
    EXPECT_TRUE(info.subsystems[0].sync);
    // Channel keys carry '_' for '/'; repeated keys of both maps keep every id.
    EXPECT_EQ(info.channelNames.at(1), "acq/cycle");
    EXPECT_EQ(info.channelNames.at(40), "comm/http/tcp");
    EXPECT_EQ(info.channelNames.at(41), "a/b");
    EXPECT_EQ(info.channelNames.at(42), "a/b");
    EXPECT_EQ(info.taskNames.at(102), "worker");
    EXPECT_EQ(info.taskNames.at(103), "worker");
}

TEST(SystemInfoDocument, SignedPrintsOfUnsignedWordsAndEightBitTexts)
{
    std::vector<Diagnostic> diagnostics;
    std::string text = kDocument;
    // Taken modulo 2^32, -1294967296 is 3000000000. The replacement hits the first "1000" in the
    // document, which is the clock rate.
    text.replace(text.find("1000"), 4, "-1294967296");         // 3000000000 printed with %d
    text.replace(text.find("4096"), 4, "-2147483648");         // a buffer of 2 GiB
    // The byte 0xfc is not valid UTF-8 here and must come back as the two bytes c3 bc. The
    // literals are split because the 'f' behind the escape is a hex digit and would be read as
    // part of it.
    text.replace(text.find("cell-7"), 6, "Pr\xfc" "fstand");   // Latin-1
    const SystemInfo info = parsed(text, diagnostics);
    EXPECT_TRUE(diagnostics.empty());
    EXPECT_EQ(info.clockRate, 3000000000u);
    EXPECT_EQ(info.bufferSize, 0x80000000u);
    EXPECT_EQ(info.hostName, "Pr\xc3\xbc" "fstand");

    // A buffer of 4 GiB or more has no 32-bit form and comes whole.
    for (const auto& [member, size] : {std::pair<const char*, uint64_t>{"4294967296", 0x100000000ull},
                                       {"-16", 0xfffffff0ull}, {"8589938688", 0x200001000ull}}) {
        // A negative number stands for its value modulo 2^32, so -16 gives 0xfffffff0. Numbers of
        // 2^32 and more are taken as they are and must not be cut to 32 bits: 8589938688 stays
        // 0x200001000.
        std::string large = kDocument;
        large.replace(large.find("4096"), 4, member);
        EXPECT_EQ(parsed(large, diagnostics).bufferSize, size) << member;
    }
    EXPECT_TRUE(diagnostics.empty());
}

TEST(SystemInfoDocument, InvalidJsonIsReportedAtItsOffset)
{
    std::vector<Diagnostic> diagnostics;
    std::string text = kDocument;
    const size_t at = text.find("cell-7");
    text.replace(at, 6, "cell \"7\""); // the writer does not escape stored texts
    const SystemInfo info = parsed(text, diagnostics);
    ASSERT_EQ(diagnostics.size(), 1u);
    // The quote behind "cell " closes the string at `at` + 5, so the 7 at `at` + 6 is the first
    // character that cannot stand there. The document's own position, 100, is added.
    EXPECT_EQ(diagnostics[0].offset, 100 + at + 6) << diagnostics[0].message;
    EXPECT_NE(diagnostics[0].message.find("not valid JSON"), std::string::npos);
    // The document counts as present although it could not be parsed. Its members keep their
    // defaults, so names fall back to numbers while records can still be decoded.
    EXPECT_TRUE(info.present);
    EXPECT_TRUE(info.document.is_null());
    EXPECT_TRUE(info.channelNames.empty());
}

// Valid JSON grammar that the parser still cannot take: the number overflows. Found by the log reader's fuzz
// target, when it stopped xdiag-dump with an uncaught exception.
TEST(SystemInfoDocument, NumberTooLargeForTheParserIsReportedNotThrown)
{
    std::vector<Diagnostic> diagnostics;
    const SystemInfo info = parsed("{\"clockRate\":1e999}", diagnostics);
    ASSERT_EQ(diagnostics.size(), 1u);
    // The overflow is reported at the document's start, unlike a grammar error, which is reported
    // at the character where it occurs.
    EXPECT_EQ(diagnostics[0].offset, 100u);
    EXPECT_NE(diagnostics[0].message.find("not valid JSON"), std::string::npos) << diagnostics[0].message;
    EXPECT_TRUE(info.present);
    EXPECT_TRUE(info.document.is_null());
    EXPECT_EQ(info.clockRate, 0u);
}

TEST(SystemInfoDocument, MissingAndMistypedMembersAreReported)
{
    std::vector<Diagnostic> diagnostics;
    // One document with several faults at once: a host name that is a number, a task without a
    // name, channel ids as an array, and no version or clock rate.
    const SystemInfo info = parsed("{\"hostName\":7,\"tasks\":[{\"id\":1}],\"channelIDs\":[],\"taskIDs\":{}}",
                                   diagnostics);
    std::string all;
    for (const Diagnostic& diagnostic : diagnostics) {
        // Faults in a member carry the offset of the document, not of the member.
        EXPECT_EQ(diagnostic.offset, 100u);
        all += diagnostic.message + "\n";
    }
    // Each fault must have its own message, so one bad member does not keep the reader from
    // checking the others.
    for (const char* expected : {"\"hostName\" in the system-information document is not a string",
                                 "has no \"hostVersion\" member", "has no \"clockRate\" member",
                                 "an entry of \"tasks\"", "\"channelIDs\" in the system-information document is not an object"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n" << all;
    }
    EXPECT_EQ(info.clockRate, 0u);
}

TEST(RawParts, TakeTheDocumentAsTextOrAsBlock)
{
    PartBuilder parts;
    // The lower half of the counter starts at 1000, so the message at 3000 lies 2000 ticks later.
    // At the document's 1000 ticks a second this gives the 2.0 seconds checked below.
    parts.timeSync(0x200000000ull + 1000, 1);
    parts.record(XDIAG_RECORD_MESSAGE, 1000, 101, 40, bytes_of("a"));
    parts.record(XDIAG_RECORD_MESSAGE, 3000, 102, 1, bytes_of("b"));
    const std::string text = kDocument;
    const std::vector<uint8_t> block = system_info_block(text);
    const std::vector<uint8_t> textBytes(text.begin(), text.end());

    // The same document once as plain JSON and once with the block's tag and length in front. Both
    // forms must give the same names and the same clock rate.
    for (const std::vector<uint8_t>* info : {&textBytes, &block}) {
        const Log log = readRawParts(parts.bytes().data(), parts.size(), info->data(), info->size());
        ASSERT_TRUE(log.clean()) << diagnosticsText(log);
        EXPECT_FALSE(log.container);
        ASSERT_EQ(log.records.size(), 3u);
        // Without a file header, offsets count from the first byte of the parts, so the first
        // message lies right behind the time-sync record of 16 bytes.
        EXPECT_EQ(log.records[1].offset, 16u);
        EXPECT_EQ(log.channelName(log.records[1].channel), "comm/http/tcp");
        EXPECT_EQ(log.threadName(log.records[2].thread), "worker");
        EXPECT_DOUBLE_EQ(log.seconds(log.records[2].fullTime), 2.0);
    }

    const Log bare = readRawParts(parts.bytes().data(), parts.size(), nullptr, 0);
    EXPECT_TRUE(bare.clean());
    // Without a document there are no names: a thread shows as its decimal id, a channel as its id
    // behind '#'.
    EXPECT_EQ(bare.threadName(101), "101");
    EXPECT_EQ(bare.channelName(40), "#40");
    EXPECT_DOUBLE_EQ(bare.seconds(bare.records[2].fullTime), 2000.0) << "ticks without a clock rate";

    // The first 20 bytes of the text are not a whole JSON document. The diagnostic names the
    // document as its source, because its offset counts in that input and not in the parts.
    const Log damaged = readRawParts(parts.bytes().data(), parts.size(), textBytes.data(), 20);
    ASSERT_FALSE(damaged.clean());
    EXPECT_EQ(damaged.diagnostics[0].source, Diagnostic::Source::SystemInfo);
    EXPECT_EQ(damaged.records.size(), 3u) << "records decode without names";
}

// ---- Damaged files -----------------------------------------------------------------------------------------------

// A small log with every record kind, and the offsets at which each record ends.
struct SampleLog {
    std::vector<uint8_t> file;
    size_t dataOffset = 0;            // file offset of the first record
    std::vector<size_t> recordEnds;   // file offsets
};

SampleLog sampleLog()
{
    PartBuilder parts;
    std::vector<size_t> ends;
    // Called after each record, so that `ends` has one entry for each record, time-sync records
    // included. The tests match these entries with the reader's records by index.
    const auto mark = [&] { ends.push_back(parts.size()); };
    parts.timeSync(0x100000000ull + 10, 1);
    mark();
    parts.record(XDIAG_RECORD_MESSAGE, 10, 101, 1, bytes_of("hello"));
    mark();
    parts.record(XDIAG_RECORD_MESSAGE, 11, 101, 1, bytes_of("args"), true,
                 {{0x1234, {1, 2, 3}}, {XDIAG_FIELD_TEXT, bytes_of("x")}});
    mark();
    parts.record(XDIAG_RECORD_OPERATION, 12, 101, 40, words_of({0x11, 1, 2}), true,
                 {{XDIAG_FIELD_ID, words_of({7})}});
    mark();
    parts.record(XDIAG_RECORD_VARIABLE, 13, 102, 40, bytes_of("level"), true, {{0x0005, words_of({3})}});
    mark();
    parts.record(XDIAG_RECORD_IPDATA, 14, 102, 40, words_of({9}), true,
                 {{XDIAG_FIELD_TEXT, bytes_of("GET")}, {XDIAG_FIELD_PAIR, words_of({2, 1})}});
    mark();
    // The first time-sync record has number 1 and five records follow it, so 6 goes on without a
    // gap. The upper half of the counter changes from 1 to 2 here, and the last two records must
    // take the new one.
    parts.timeSync(0x200000000ull + 5, 6);
    mark();
    std::vector<uint8_t> timeline = words_of({0, 0});
    std::vector<uint8_t> name = bytes_of("cycle");
    // The name takes a fixed 32 bytes, filled with zeros. Then come the start time as its lower
    // and upper word, 5 and 2, and two samples of time and value: 6 with 100 and 7 with 200.
    name.resize(32);
    timeline = joined(joined(timeline, name), words_of({5, 2, 6, 100, 7, 200}));
    parts.record(XDIAG_RECORD_TIMELINE, 8, 101, 1, timeline);
    mark();
    parts.record(0xc0, 9, 101, 1, words_of({1, 2, 3, 4, 5, 6, 7}));
    mark();

    const std::vector<uint8_t> block = system_info_block(kDocument);
    SampleLog sample;
    sample.file = trc1_file(joined(block, parts.bytes()));
    // The ends were noted relative to the parts. Adding the header and the block turns them into
    // file offsets, so a change to kDocument moves them along.
    sample.dataOffset = XDIAG_LOG_DATA_OFFSET + block.size();
    for (size_t end : ends) {
        sample.recordEnds.push_back(sample.dataOffset + end);
    }
    return sample;
}

TEST(DamagedFiles, TheSampleLogIsClean)
{
    const SampleLog sample = sampleLog();
    const Log log = read(sample.file);
    ASSERT_TRUE(log.clean()) << diagnosticsText(log);
    EXPECT_EQ(log.records.size(), sample.recordEnds.size());
    EXPECT_EQ(log.dataOffset, sample.dataOffset);
    // Nine records less the two time-sync records.
    EXPECT_EQ(log.recordCount, 7u);
    EXPECT_EQ(log.lost, 0u);
    const auto& timeline = std::get<Timeline>(log.records[7].payload);
    EXPECT_EQ(timeline.startTime, 0x200000005ull);
    // A sample stores the lower half of its time, 7. The upper half 2 comes from the timeline's
    // start time.
    EXPECT_EQ(timeline.samples[1].fullTime, 0x200000007ull);
    EXPECT_EQ(log.records[8].fullTime, 0x200000009ull);
}

TEST(DamagedFiles, TruncatedAtEveryOffsetKeepsTheRecordsBeforeTheCut)
{
    const SampleLog sample = sampleLog();
    const Log full = read(sample.file);
    // Cuts the file at each length from empty to one byte short of whole, so the header, the
    // block, record headers, fixed parts and fields are all cut at each of their bytes.
    for (size_t size = 0; size < sample.file.size(); ++size) {
        SCOPED_TRACE("truncated to " + std::to_string(size) + " bytes");
        // A copy of exactly `size` bytes, so that a read past the cut is a read past the allocation.
        const std::vector<uint8_t> cut(sample.file.begin(), sample.file.begin() + std::ptrdiff_t(size));
        const Log log = read(cut);
        // A record counts when its last byte is still in the copy. Exactly these must be decoded:
        // one fewer loses data, one more was read past the cut.
        const size_t whole = size_t(std::count_if(sample.recordEnds.begin(), sample.recordEnds.end(),
                                                  [&](size_t end) { return end <= size; }));
        ASSERT_EQ(log.records.size(), whole);
        for (size_t i = 0; i < whole; ++i) {
            EXPECT_EQ(log.records[i].offset, full.records[i].offset);
            EXPECT_EQ(log.records[i].payload.index(), full.records[i].payload.index());
        }
        // A file that ends behind the header is a log without block and records; one that ends behind the
        // block or a record is a shorter log.
        const bool atBoundary = size == XDIAG_LOG_DATA_OFFSET || size == sample.dataOffset ||
                                std::find(sample.recordEnds.begin(), sample.recordEnds.end(), size) !=
                                    sample.recordEnds.end();
        EXPECT_EQ(log.clean(), atBoundary) << diagnosticsText(log);
        if (!log.clean()) {
            // The first diagnostic must lie between the end of the last whole record and the cut.
            // With no whole record left the lower bound is 0, as the cut is then in the header,
            // the block or the first record.
            EXPECT_LE(log.diagnostics.front().offset, size) << diagnosticsText(log);
            const size_t lastEnd = whole == 0 ? 0 : sample.recordEnds[whole - 1];
            EXPECT_GE(log.diagnostics.front().offset, std::min(lastEnd, size)) << diagnosticsText(log);
        }
    }
}

// One damaged file and what the reader must make of it. The file comes from a function, so its
// bytes are built when the test runs and not when the list of cases is made.
struct DamageCase {
    const char* name;
    std::function<std::vector<uint8_t>()> file;
    size_t records;       // decoded in spite of the damage
    uint64_t offset;      // of the first diagnostic
    std::string message;  // part of the first diagnostic
};

// gtest finds this function through the namespace of its argument, so it has to stay in the
// namespace of DamageCase.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

// Puts the header and a document in front of the parts. The offsets from recordsAt() hold for the
// standard document only, so a case with its own document must work out its offsets from the
// block.
std::vector<uint8_t> logOf(PartBuilder& parts, const std::string& document = kDocument)
{
    return trc1_file(joined(system_info_block(document), parts.bytes()));
}

// File offset of the records in logOf(parts) with the standard document.
uint64_t recordsAt() { return XDIAG_LOG_DATA_OFFSET + system_info_block(kDocument).size(); }

// A sound start for the cases below: 16 bytes of time-sync record, then a message of 16 bytes of
// header and "ok" with its NUL, filled up to 4 bytes. Damage added behind it therefore begins at
// recordsAt() + 36, after two good records.
PartBuilder syncedParts()
{
    PartBuilder parts;
    parts.timeSync(0x100000000ull, 1);
    parts.record(XDIAG_RECORD_MESSAGE, 1, 101, 1, bytes_of("ok"));
    return parts; // 36 bytes
}

std::vector<DamageCase> damageCases()
{
    return {
        {"empty_file", [] { return std::vector<uint8_t>(); }, 0, 0, "0 bytes long, too short for the TRC1 magic"},
        {"three_bytes", [] { return bytes_of("TRC", false); }, 0, 3, "too short for the TRC1 magic"},
        {"bad_magic",
         [] {
             std::vector<uint8_t> file = sampleLog().file;
             // Changes the last byte of the magic from '1' to '2', which the message shows as 32
             // in hex.
             file[3] = '2';
             return file;
         },
         0, 0, "bad magic 54 52 43 32, expected \"TRC1\""},
        {"header_cut",
         [] {
             std::vector<uint8_t> file = sampleLog().file;
             // Forty bytes hold the header words 0 to 9, so word 10 is the first one missing, and
             // the offset reported is the end of the file.
             file.resize(40);
             return file;
         },
         0, 40, "ends inside header word 10 of 13"},
        {"block_length_beyond_file",
         [] {
             std::vector<uint8_t> block = system_info_block(kDocument);
             // The length is the second word of the block, behind the tag, hence the expected
             // offset of 4 into the block. 0x10000 is the 65536 of the message, far more than the
             // bytes that follow.
             xdiag_test::put32(block, 4, 0x10000);
             return trc1_file(block);
         },
         0, XDIAG_LOG_DATA_OFFSET + 4, "block length 65536 runs past the end of the file"},
        {"block_length_zero",
         [] { return trc1_file(words_of({XDIAG_SYSINFO_TAG, 0, 0})); },
         0, XDIAG_LOG_DATA_OFFSET + 4, "block length 0: the block has no text"},
        {"size_below_header",
         [] {
             PartBuilder parts = syncedParts();
             // The upper half of a record's first word is its type, 0x00b0, and the lower half its
             // size, here 8. The size counts 12 bytes of the header, so no record can be smaller
             // than that.
             parts.raw(words_of({0x00b00008, 0, 0, 0}));
             return logOf(parts);
         },
         2, recordsAt() + 36, "record of type 0x00b0 has size 8, below the 12 bytes of its header"},
        {"size_past_end",
         [] {
             PartBuilder parts = syncedParts();
             // A size of 0x7000 is 28672 bytes, which less the 12 of the header gives the fixed
             // part of 28660. As 20 bytes are there, the reader takes it for a log still being
             // written.
             parts.raw(words_of({0x00b07000, 0, 0, 0, 0}));
             return logOf(parts);
         },
         2, recordsAt() + 36,
         "the log ends inside a part: still being written, or cut (its last 20 bytes begin a record of type "
         "0x00b0 with a fixed part of 28660 bytes)"},
        {"field_length_past_end",
         [] {
             PartBuilder parts = syncedParts();
             // In the size, the bit 0x8000 says that fields follow, and the 0x0c left is a record
             // without a fixed part. The field's word has type 0x61 and length 0x100, so 256 bytes
             // should follow, and there are 4.
             parts.raw(words_of({0x00b0800c, 0, 0, 0, 0x00610100, 0}));
             return logOf(parts);
         },
         2, recordsAt() + 36, "(its last 24 bytes begin a record of type 0x00b0, cut inside a field of type "
                              "0x0061 and length 256)"},
        {"terminator_missing",
         [] {
             PartBuilder parts = syncedParts();
             // The one field is whole, type 8 with 4 bytes, but the log ends where the next field
             // or the terminator should begin.
             parts.raw(words_of({0x00b0800c, 0, 0, 0, 0x00080004, 7}));
             return logOf(parts);
         },
         2, recordsAt() + 36, "(its last 24 bytes begin a record of type 0x00b0 whose field list has no "
                              "terminator yet)"},
        {"terminator_with_length",
         [] {
             PartBuilder parts = syncedParts();
             // The damage is reported at the terminator itself: 36 bytes of good records and the
             // 16-byte header make the 52.
             parts.raw(words_of({0x00b0800c, 0, 0, 0, 0x00f00004, 0}));
             // Must not be decoded: behind a broken field list the reader cannot tell where the
             // next record begins, so it stops, and two records remain.
             parts.record(XDIAG_RECORD_MESSAGE, 1, 101, 1, bytes_of("never"));
             return logOf(parts);
         },
         2, recordsAt() + 52, "terminator (type 0xf0) with length 4, expected 0"},
        {"endless_field_list",
         [] {
             PartBuilder parts = syncedParts();
             parts.raw(words_of({0x00b0800c, 0, 0, 0}));
             // Zero words read as empty fields without end. The reader has to give up at its limit
             // for one record, else such input would make it hold an ever longer record in memory.
             parts.raw(std::vector<uint8_t>(LogStream::kMaxRecord, 0x00)); // fields of type 0 and length 0
             return logOf(parts);
         },
         2, recordsAt() + 36, "runs on for more than 256 KiB without a terminator"},
        {"trailing_bytes",
         [] {
             PartBuilder parts = syncedParts();
             parts.raw({1, 2, 3});
             return logOf(parts);
         },
         2, recordsAt() + 36, "(its last 3 bytes begin a 16-byte record header)"},
        {"operation_of_seven_bytes_goes_on",
         [] {
             PartBuilder parts = syncedParts();
             // Seven bytes fit neither form of an operation, but the record's size is sound, so
             // the reader keeps it as raw and goes on with the next. That makes four records, with
             // the two in front.
             parts.record(XDIAG_RECORD_OPERATION, 1, 101, 1, {1, 2, 3, 4, 5, 6, 7});
             parts.record(XDIAG_RECORD_MESSAGE, 1, 101, 1, bytes_of("after"));
             return logOf(parts);
         },
         4, recordsAt() + 36, "operation record with a fixed part of 7 bytes, expected 4 or 12; shown as raw"},
        {"variable_without_fields_goes_on",
         [] {
             PartBuilder parts = syncedParts();
             parts.record(XDIAG_RECORD_VARIABLE, 1, 101, 1, bytes_of("v"));
             parts.record(XDIAG_RECORD_MESSAGE, 1, 101, 1, bytes_of("after"));
             return logOf(parts);
         },
         4, recordsAt() + 36, "variable record with 0 fields and no field flag"},
        {"id_field_of_three_bytes_goes_on",
         [] {
             PartBuilder parts = syncedParts();
             // The offset 56 is that of the field, not of the record: 36 bytes in front, 16 of
             // header and 4 of fixed part.
             parts.record(XDIAG_RECORD_OPERATION, 1, 101, 1, words_of({1}), true, {{XDIAG_FIELD_ID, {1, 2, 3}}});
             parts.record(XDIAG_RECORD_MESSAGE, 1, 101, 1, bytes_of("after"));
             return logOf(parts);
         },
         4, recordsAt() + 56, "field of type 0x0008 has length 3, expected 4"},
        {"non_zero_fill_goes_on",
         [] {
             PartBuilder parts = syncedParts();
             const size_t at = parts.record(XDIAG_RECORD_MESSAGE, 1, 101, 1, bytes_of("fill"));
             // The header takes 16 bytes and "fill" with its NUL 5, so byte 21 is the first of the
             // three fill bytes up to the next word.
             parts.bytes()[at + 21] = 0xee;
             parts.record(XDIAG_RECORD_MESSAGE, 1, 101, 1, bytes_of("after"));
             return logOf(parts);
         },
         4, recordsAt() + 36 + 21, "non-zero byte in the zero fill behind a fixed part"},
        {"timeline_with_odd_length_goes_on",
         [] {
             PartBuilder parts = syncedParts();
             // Batch, name and start time take 48 bytes and a sample 8, so 52 bytes end in the
             // middle of the first sample.
             parts.record(XDIAG_RECORD_TIMELINE, 1, 101, 1, std::vector<uint8_t>(52));
             return logOf(parts);
         },
         3, recordsAt() + 36, "timeline record with a fixed part of 52 bytes"},
        {"record_before_time_sync",
         [] {
             PartBuilder parts;
             // The record is still handed on, though no time-sync record has given the upper half
             // of its time yet.
             parts.record(XDIAG_RECORD_MESSAGE, 1, 101, 1, bytes_of("early"));
             return logOf(parts);
         },
         1, recordsAt(), "record before the first time-sync record"},
        {"document_not_json_keeps_records",
         [] {
             PartBuilder parts = syncedParts();
             // The quote behind the a ends the string, so the b at index 15 of the text is the
             // first wrong character. The 8 are the block's tag and length in front of the text.
             return logOf(parts, "{\"hostName\":\"a\"b\"}");
         },
         2, XDIAG_LOG_DATA_OFFSET + 8 + 15, "not valid JSON"},
    };
}

class DamagedFile : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFile, IsReportedWithItsOffsetAfterTheRecordsBeforeIt)
{
    const DamageCase& c = GetParam();
    const Log log = read(c.file());
    ASSERT_FALSE(log.clean());
    EXPECT_EQ(log.records.size(), c.records) << diagnosticsText(log);
    // Offset and message are checked for the first diagnostic only, as one fault may lead to
    // others behind it.
    EXPECT_EQ(log.diagnostics.front().offset, c.offset) << diagnosticsText(log);
    EXPECT_NE(log.diagnostics.front().message.find(c.message), std::string::npos) << diagnosticsText(log);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile, ::testing::ValuesIn(damageCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedFiles, LogWithoutBlockStartsWithRecords)
{
    PartBuilder parts = syncedParts();
    const Log log = read(trc1_file(parts.bytes()));
    EXPECT_TRUE(log.clean()) << diagnosticsText(log);
    EXPECT_FALSE(log.info.present);
    // With no block tag behind the header, the records begin there at once, and the log has no
    // document.
    EXPECT_EQ(log.dataOffset, uint64_t(XDIAG_LOG_DATA_OFFSET));
    EXPECT_EQ(log.records.size(), 2u);
}

TEST(DamagedFiles, RandomCorruptionNeverReadsOutOfBounds)
{
    const SampleLog sample = sampleLog();
    // A fixed seed, so a failing round comes back in the next run. It must not be 0, as the shifts
    // and exclusive-ors of `next` would then give 0 for ever.
    uint32_t random = 0x2545f491u;
    const auto next = [&] {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return random;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> file = sample.file;
        const int flips = 1 + int(next() % 4);
        for (int i = 0; i < flips; ++i) {
            // Flips one bit of a byte behind the header. The header stays whole, so the reader
            // gets past it in each round and the damage falls on the block and the records.
            file[XDIAG_LOG_DATA_OFFSET + next() % (file.size() - XDIAG_LOG_DATA_OFFSET)] ^= uint8_t(1u << (next() % 8));
        }
        // Also cuts 0 to 7 bytes off the end, so that some rounds end inside the last record.
        file.resize(file.size() - next() % 8);
        const Log log = read(file);
        // A record takes at least 16 bytes, so more records than this would mean that the reader
        // read past the end or read bytes twice. The content is not checked; out-of-bounds reads
        // are best seen under a memory checker.
        EXPECT_LE(log.records.size(), (file.size() - XDIAG_LOG_DATA_OFFSET) / 16);
        for (const Diagnostic& diagnostic : log.diagnostics) {
            EXPECT_LE(diagnostic.offset, file.size());
        }
    }
}

} // namespace

// ---- Streaming -----------------------------------------------------------------------------------------------------

namespace {

// Hands out the bytes at most `step` at a time, so records, fields and the keystream are cut at every place.
class TrickleSource : public ByteSource {
public:
    // Keeps a reference to the bytes, not a copy, so the vector must outlive the source.
    TrickleSource(const std::vector<uint8_t>& bytes, size_t step) : bytes_(bytes), step_(step) {}
    size_t read(uint8_t* into, size_t size) override
    {
        // At the end the count is 0, which tells the stream that there is no more input. Before
        // that it is at least 1 for a request that is not empty.
        const size_t count = std::min({size, step_, bytes_.size() - at_});
        std::memcpy(into, bytes_.data() + at_, count);
        at_ += count;
        return count;
    }

private:
    const std::vector<uint8_t>& bytes_;
    size_t step_;
    size_t at_ = 0;
};

// Raw parts made on the fly: `count` messages behind a time-sync record per 1000, never all in memory at once.
class GeneratedParts : public ByteSource {
public:
    explicit GeneratedParts(uint32_t count) : count_(count) {}
    // Fills the caller's buffer record by record. A record that does not fit is handed out in
    // pieces, and `at_` keeps the place in it for the next call.
    size_t read(uint8_t* into, size_t size) override
    {
        size_t done = 0;
        while (done < size) {
            if (at_ == pending_.size()) {
                if (made_ == count_) {
                    // Returns what is there so far. The next call then gives 0, the end of the
                    // input.
                    break;
                }
                PartBuilder part;
                if (made_ % 1000 == 0) {
                    // Sequence numbers start at 1, so record 1000 gets the number 1001. This
                    // agrees with the 1000 records since the time-sync record before, and the
                    // reader sees no loss.
                    part.timeSync(uint64_t(made_), made_ + 1);
                }
                part.record(XDIAG_RECORD_MESSAGE, made_, 101, 1, bytes_of("message " + std::to_string(made_)));
                pending_ = part.bytes();
                at_ = 0;
                ++made_;
            }
            const size_t count = std::min(size - done, pending_.size() - at_);
            std::memcpy(into + done, pending_.data() + at_, count);
            done += count;
            at_ += count;
        }
        produced_ += done;
        return done;
    }
    uint64_t produced() const { return produced_; }

private:
    uint32_t count_;
    uint32_t made_ = 0;
    std::vector<uint8_t> pending_;
    size_t at_ = 0;
    uint64_t produced_ = 0;
};

// Enough of a decoded payload to tell a wrong byte: kind, texts and values.
std::string payloadSummary(const Record& record)
{
    // The index of the payload's kind comes first, so two kinds with the same text still differ.
    // For a time-sync record it is all there is.
    std::string text = std::to_string(record.payload.index()) + ":";
    if (const auto* message = std::get_if<Message>(&record.payload)) {
        text += message->text + "/" + std::to_string(message->arguments.size());
        for (const Field& field : message->arguments) {
            text += "/" + fieldString(field);
        }
    } else if (const auto* operation = std::get_if<Operation>(&record.payload)) {
        text += std::to_string(operation->code) + "/" + std::to_string(operation->fields.size());
    } else if (const auto* variable = std::get_if<Variable>(&record.payload)) {
        text += variable->name + "=" + fieldString(variable->value);
    } else if (const auto* data = std::get_if<NetworkData>(&record.payload)) {
        text += fieldString(data->data) + "/" + std::to_string(data->first);
    } else if (const auto* timeline = std::get_if<Timeline>(&record.payload)) {
        text += timeline->name + "/" + std::to_string(timeline->samples.size());
    } else if (const auto* raw = std::get_if<Raw>(&record.payload)) {
        for (uint32_t word : raw->words) {
            text += std::to_string(word) + ",";
        }
    }
    return text;
}

class Collector : public RecordSink {
public:
    // Stores a copy, since the record is handed over by reference and its storage may be used
    // again for the next one.
    void record(const Log&, const RecordView&, const Record& record) override { records.push_back(record); }
    std::vector<Record> records;
};

} // namespace

TEST(Streaming, InputInAnyPiecesReadsAsTheWholeFile)
{
    const SampleLog sample = sampleLog();
    const Log whole = read(sample.file);
    // Pieces of 1, 3 and 7 bytes cut words and headers at changing places, 64 ends pieces inside
    // longer records, and 2^20 is more than the file and gives it in one read.
    for (size_t step : {size_t(1), size_t(3), size_t(7), size_t(64), size_t(1) << 20}) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        TrickleSource source(sample.file, step);
        LogStream stream(source);
        Collector collector;
        pump(stream, collector);
        EXPECT_TRUE(stream.log().clean()) << diagnosticsText(stream.log());
        EXPECT_EQ(stream.log().info.hostName, whole.info.hostName);
        // Fatal, as the loop below uses one index for both lists.
        ASSERT_EQ(collector.records.size(), whole.records.size());
        for (size_t i = 0; i < whole.records.size(); ++i) {
            EXPECT_EQ(collector.records[i].offset, whole.records[i].offset);
            EXPECT_EQ(collector.records[i].fullTime, whole.records[i].fullTime);
            EXPECT_EQ(payloadSummary(collector.records[i]), payloadSummary(whole.records[i]));
        }
    }
}

namespace {

// Gives each field with its offset and type as well as its bytes, so a field left over from an
// earlier record shows up even if its bytes happen to agree.
std::string fieldsText(const std::vector<Field>& fields)
{
    std::string text;
    for (const Field& field : fields) {
        text += " " + std::to_string(field.offset) + ":" + std::to_string(field.type) + "[" + fieldString(field) + "]";
    }
    return text;
}

// Every member of a decoded payload.
struct PayloadText {
    // One overload for each kind of payload. std::visit needs them all, so a new kind does not
    // compile until it gets its own text here.
    std::string operator()(const TimeSync& s) const
    {
        return "sync " + std::to_string(s.lower) + " " + std::to_string(s.upper) + " " + std::to_string(s.sequence) +
               " " + std::to_string(s.lostBefore);
    }
    std::string operator()(const Message& m) const
    {
        return "message " + m.text + (m.cut ? " cut" : "") + (m.withArguments ? " args" : "") + fieldsText(m.arguments);
    }
    std::string operator()(const Operation& o) const
    {
        return "operation " + std::to_string(o.code) +
               (o.object ? " " + std::to_string((*o.object)[0]) + ":" + std::to_string((*o.object)[1]) : "") +
               fieldsText(o.fields);
    }
    std::string operator()(const Variable& v) const
    {
        // The optional members are written only when they are set, with a mark of their own. A
        // number left over from an earlier variable then changes the text.
        return "variable " + v.name + (v.nameCut ? " cut" : "") + fieldsText({v.value}) +
               (v.number ? " = " + std::to_string(*v.number) : "") + (v.numberUnsigned ? " unsigned" : "") +
               (v.floating ? " ~ " + std::to_string(*v.floating) : "");
    }
    std::string operator()(const NetworkData& d) const
    {
        return "netdata " + std::to_string(d.flag) + " " + std::to_string(d.totalLength) + " " +
               std::to_string(d.first) + " " + std::to_string(d.second) + fieldsText({d.data});
    }
    std::string operator()(const Timeline& t) const
    {
        std::string text = "timeline " + std::to_string(t.batch) + " " + std::to_string(t.reserved) + " " + t.name +
                           " " + std::to_string(t.startTime);
        for (const TimelineSample& sample : t.samples) {
            text += " " + std::to_string(sample.time) + "/" + std::to_string(sample.value) + "/" +
                    std::to_string(sample.fullTime);
        }
        return text;
    }
    std::string operator()(const Raw& r) const
    {
        std::string text = "raw";
        for (uint32_t word : r.words) {
            text += " " + std::to_string(word);
        }
        return text + " tail " + std::string(r.tail.begin(), r.tail.end()) + fieldsText(r.fields);
    }
};

} // namespace

// A reader decodes record after record into one Record, which hands its storage on: each payload must still hold
// exactly its own record's content, after a record of the same kind with more fields, longer texts or more words.
TEST(Streaming, ARecordDecodedIntoAgainHoldsOnlyItsOwnPayload)
{
    const std::vector<uint8_t> long32 = words_of({1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<uint8_t> timeline = joined(words_of({3, 0}), bytes_of("lane"));
    timeline.resize(40);
    // Has to be made before the next line lengthens `timeline`: both share the 8 bytes of head and
    // the 32 of the name. This one ends with its start time, the longer one has three samples
    // behind it.
    const std::vector<uint8_t> shortTimeline = joined(timeline, words_of({50, 0}));
    timeline = joined(timeline, words_of({50, 0, 51, 1, 52, 3, 53, 4}));
    PartBuilder parts;
    parts.timeSync(0x100000000ull + 10, 1);
    parts.record(XDIAG_RECORD_MESSAGE, 10, 101, 1, bytes_of("a message text longer than a short string"), true,
                 {{0x1234, long32}, {XDIAG_FIELD_TEXT, bytes_of("an argument text of some length")},
                  {XDIAG_FIELD_ID, words_of({7})}});
    // Follows a message with three arguments and a long text, so old arguments, the argument mark
    // or the end of the old text would show here.
    parts.record(XDIAG_RECORD_MESSAGE, 11, 101, 1, bytes_of("short"));
    parts.record(XDIAG_RECORD_MESSAGE, 12, 101, 1, bytes_of("one"), true, {{XDIAG_FIELD_TEXT, bytes_of("y")}});
    // Has no NUL and so reads as cut. The next message, "last" at the end, must not inherit that
    // mark, though records of other kinds lie between.
    parts.record(XDIAG_RECORD_MESSAGE, 13, 101, 1, {'c', 'u', 't'});
    parts.record(XDIAG_RECORD_OPERATION, 14, 101, 1, words_of({0x11, 1, 2}), true,
                 {{XDIAG_FIELD_TEXT, bytes_of("edge")}, {XDIAG_FIELD_TEXT, bytes_of("roi-center")}});
    // No object and no fields, after an operation that had both.
    parts.record(XDIAG_RECORD_OPERATION, 15, 101, 1, words_of({0x12}));
    parts.record(XDIAG_RECORD_OPERATION, 16, 101, 1, words_of({0x13}), true, {{XDIAG_FIELD_ID, words_of({9})}});
    parts.record(XDIAG_RECORD_VARIABLE, 17, 101, 1, bytes_of("verdict of a long name"), true,
                 {{XDIAG_FIELD_TEXT, bytes_of("pass")}});
    // These variables take turns in the members they set: 0xfe is the signed number -2, the two
    // words of "gain" are the double 1.5, and 0xffff is the unsigned 65535. A value of the kind
    // before must not stay behind.
    parts.record(XDIAG_RECORD_VARIABLE, 18, 101, 1, bytes_of("score"), true, {{XDIAG_FIELD_SIGNED, {0xfe}}});
    parts.record(XDIAG_RECORD_VARIABLE, 19, 101, 1, bytes_of("gain"), true,
                 {{XDIAG_FIELD_FLOAT, words_of({0, 0x3ff80000})}});
    parts.record(XDIAG_RECORD_VARIABLE, 20, 101, 1, bytes_of("count"), true, {{XDIAG_FIELD_UNSIGNED, {0xff, 0xff}}});
    parts.record(XDIAG_RECORD_VARIABLE, 21, 101, 1, bytes_of("two values"), true,
                 {{XDIAG_FIELD_ID, words_of({1})}, {XDIAG_FIELD_ID, words_of({2})}});
    parts.record(XDIAG_RECORD_IPDATA, 22, 102, 40, words_of({46}), true,
                 {{XDIAG_FIELD_TEXT, bytes_of("GET /results/1 HTTP/1.1")}, {XDIAG_FIELD_PAIR, words_of({2, 1})}});
    parts.record(XDIAG_RECORD_IPDATA_FLAGGED, 23, 102, 40, words_of({1500}), true,
                 {{0x0010, {0x1f, 0x26}}, {XDIAG_FIELD_PAIR, words_of({4, 3})}});
    parts.record(XDIAG_RECORD_TIMELINE, 24, 101, 1, timeline);
    // No samples, after a timeline with three.
    parts.record(XDIAG_RECORD_TIMELINE, 25, 101, 1, shortTimeline);
    parts.record(0xc0, 26, 101, 1, words_of({1, 2, 3, 4, 5, 6, 7}));
    // Five bytes are one word and one byte over, with two fields behind. The next record of this
    // type has two words and nothing else, so an old tail or old fields would show.
    parts.record(0x300, 27, 101, 1, {'a', 'b', 'c', 'd', 'e'}, true, {{0x0010, {1, 2, 3}}, {0x0011, {4}}});
    parts.record(0x300, 28, 101, 1, words_of({9, 8}));
    parts.record(XDIAG_RECORD_MESSAGE, 29, 101, 1, bytes_of("last"), true, {{XDIAG_FIELD_ID, words_of({3})}});
    const std::vector<uint8_t> file = trc1_file(joined(system_info_block(kDocument), parts.bytes()));

    // Two streams over the same bytes, because decoding can add diagnostics to its stream's log.
    // With one stream for both decodes, the logs could not be compared at the end.
    MemorySource reusedSource(file.data(), file.size());
    MemorySource freshSource(file.data(), file.size());
    LogStream reusing(reusedSource);
    LogStream fresh(freshSource);
    ASSERT_TRUE(reusing.open());
    ASSERT_TRUE(fresh.open());
    Record reused;
    RecordView view;
    RecordView freshView;
    size_t records = 0;
    while (reusing.next(view)) {
        ASSERT_TRUE(fresh.next(freshView));
        // A new record each time round, as the measure for the reused one, which lives outside the
        // loop.
        Record own;
        reusing.decode(view, reused);
        fresh.decode(freshView, own);
        EXPECT_EQ(std::visit(PayloadText{}, reused.payload), std::visit(PayloadText{}, own.payload))
            << "record at offset " << view.offset;
        ++records;
    }
    // The time-sync record and the twenty with the times 10 to 29. This also guards against a loop
    // that ends early and compares too little.
    EXPECT_EQ(records, 21u);
    EXPECT_EQ(diagnosticsText(reusing.log()), diagnosticsText(fresh.log()));
}

TEST(Streaming, ALongLogIsReadThroughABoundedWindow)
{
    constexpr uint32_t kRecords = 300000;
    GeneratedParts source(kRecords);
    StreamOptions options;
    // The generated bytes are parts alone, without the file header that the stream would otherwise
    // look for.
    options.container = false;
    LogStream stream(source, options);
    ASSERT_TRUE(stream.open());
    uint64_t messages = 0;
    for (;;) {
        RecordView view; // a fresh view each time: the stream keeps its place itself
        if (!stream.next(view)) {
            break;
        }
        messages += view.type == XDIAG_RECORD_MESSAGE ? 1 : 0;
    }
    EXPECT_TRUE(stream.log().clean()) << diagnosticsText(stream.log());
    EXPECT_EQ(messages, kRecords);
    // The 300 time-sync records are not in this count, so it equals the number of messages.
    EXPECT_EQ(stream.log().recordCount, kRecords);
    // Most messages take 32 bytes, which makes more than 9 MB in all. The input is thus over eight
    // times the window allowed below, and a stream that kept it all would fail.
    EXPECT_GT(source.produced(), uint64_t(8) << 20);
    EXPECT_LE(stream.peakWindow(), size_t(1) << 20);
}

TEST(Streaming, ALogThatEndsInsideARecordWaitsWhenFollowedAndReadsOn)
{
    const SampleLog sample = sampleLog();
    // The log arrives in three pieces, each cut inside a record; the stream waits at each end.
    std::vector<uint8_t> arrived(sample.file.begin(), sample.file.begin() + std::ptrdiff_t(sample.recordEnds[2] - 5));
    // The second piece ends 9 bytes into the seventh record, inside its header, which leaves six
    // whole records. The third brings the rest.
    const std::vector<size_t> cuts = {sample.recordEnds[5] + 9, sample.file.size()};
    size_t next = 0;
    size_t position = 0;
    class Growing : public ByteSource {
    public:
        // Refers to the vector itself and not to its data, so `arrived` may grow and move its
        // storage between two reads.
        Growing(const std::vector<uint8_t>& bytes, size_t& position) : bytes_(bytes), position_(position) {}
        size_t read(uint8_t* into, size_t size) override
        {
            const size_t count = std::min(size, bytes_.size() - position_);
            std::memcpy(into, bytes_.data() + position_, count);
            position_ += count;
            return count;
        }

    private:
        const std::vector<uint8_t>& bytes_;
        size_t& position_;
    } source(arrived, position);
    StreamOptions options;
    std::vector<size_t> shownAtWait;
    Collector collector;
    // The stream calls this when the input has run dry. True means that more has come and it
    // should read on, false that the log ends here.
    options.waitAtEnd = [&] {
        // Noted before new bytes are added, so it is the number of records handed on from what had
        // arrived until then.
        shownAtWait.push_back(collector.records.size());
        if (next == cuts.size()) {
            return false;
        }
        // Adds the bytes from the present end up to the next cut, so the pieces join without a gap
        // or an overlap.
        arrived.insert(arrived.end(), sample.file.begin() + std::ptrdiff_t(arrived.size()),
                       sample.file.begin() + std::ptrdiff_t(cuts[next++]));
        return true;
    };
    LogStream stream(source, options);
    pump(stream, collector);
    EXPECT_TRUE(stream.log().clean()) << diagnosticsText(stream.log());
    EXPECT_EQ(collector.records.size(), sample.recordEnds.size());
    // Every record before a cut was handed on before the wait.
    EXPECT_EQ(shownAtWait, (std::vector<size_t>{2, 6, sample.recordEnds.size()}));
}

TEST(Streaming, TheTimeWindowStopsTheReadAtItsEnd)
{
    PartBuilder parts;
    parts.timeSync(0x100000000ull, 1);
    for (uint32_t i = 0; i < 10; ++i) {
        // Messages at 0, 1000, ... 9000 ticks, which are the seconds 0 to 9 after the time-sync
        // record.
        parts.record(XDIAG_RECORD_MESSAGE, 1000 * i, 101, 1, bytes_of("m" + std::to_string(i)));
    }
    const std::vector<uint8_t> file = trc1_file(joined(system_info_block(kDocument), parts.bytes()));
    MemorySource source(file.data(), file.size());
    LogStream stream(source);
    Query query;
    query.since = 2.0; // the document's clock runs at 1000 ticks per second
    query.until = 4.5;
    Collector collector;
    PumpOptions options;
    options.query = &query;
    const PumpResult result = pump(stream, collector, options);
    std::vector<std::string> texts;
    for (const Record& record : collector.records) {
        // Throws if the record is no message, so the test also shows that the time-sync record,
        // which lies before the window, is not handed on.
        texts.push_back(std::get<Message>(record.payload).text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"m2", "m3", "m4"}));
    // m5 at 5.0 s is the first record past 4.5 s. The pump has to read it to know that the window
    // is over, and m6 to m9 are never read.
    EXPECT_TRUE(result.stoppedAtWindow);
    EXPECT_EQ(result.records, 7u); // the time-sync record, m0 to m4, and m5 past the end
}

// --channel and --thread patterns are shell globs on the whole name.
TEST(Queries, PatternsAreShellGlobsOnTheWholeName)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // A star matches an empty run and also runs across '/'. A ']' first in brackets stands for
    // itself, as does a '[' that is never closed, and a backslash takes the meaning from the star.
    // The pattern with four stars finds no b in a long run of a's, which a matcher that tries out
    // each split would take very long to learn.
    const Case cases[] = {
        {"demo/camera", "demo/camera", true},   {"demo/camera", "demo/camera2", false},
        {"demo/*", "demo/camera", true},        {"demo/*", "demo/", true},
        {"demo/*", "demox/camera", false},      {"*camera", "demo/camera", true},
        {"*camera", "demo/camera/x", false},    {"demo/*era", "demo/camera", true},
        {"demo/*era", "demo/cameras", false},   {"*", "", true},
        {"?", "", false},                       {"d?mo/*", "demo/x", true},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"[ab]cq/*", "acq/cycle", true},        {"[!a]cq/*", "acq/cycle", false},
        {"[a-c]cq/*", "bcq/x", true},           {"[]]x", "]x", true},
        {"[x", "[x", true},                     {"\\*", "*", true},
        {"\\*", "a", false},                    {"comm/*/tcp", "comm/http/tcp", true},
    };
    for (const Case& c : cases) {
        // The name comes first and the pattern second, the other way round than in the table.
        EXPECT_EQ(xdiag_reader::globMatches(c.name, c.pattern), c.matches) << c.pattern << " on " << c.name;
    }
    // A thread can be named by its id or by a glob on its name. The id must match as a whole too,
    // so "10" does not find thread 102.
    EXPECT_TRUE(xdiag_reader::threadMatches("camera", 102, "102"));
    EXPECT_TRUE(xdiag_reader::threadMatches("camera", 102, "cam*"));
    EXPECT_FALSE(xdiag_reader::threadMatches("camera", 102, "10"));
}
