// The byte vector: contents after each operation, stable storage across clear, and failures that leave it as it
// was.
#include <gtest/gtest.h>
#include <string>

#include "xstd.h"

namespace {

// Each test gets its own empty vector, which must still be destructible at the end. Both helpers
// ask the library for begin and end on every use, because an insert may move the storage and leave
// pointers fetched earlier stale.
class HostVector : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(xstd_vector8_constructEmpty(&vector), 0); }
    void TearDown() override
    {
        // Faults go first: a test that stopped early may leave some armed, and destruct would then
        // take the failure.
        xsys_fault_clear();
        EXPECT_EQ(xstd_vector8_destruct(&vector), 0);
    }
    std::string contents()
    {
        uint8_t* begin = nullptr;
        size_t size = 0;
        // A gtest ASSERT needs a void function, so this one records a failure and goes on.
        EXPECT_EQ(xstd_vector8_getBeginSize(&vector, &begin, &size), 0);
        return std::string(reinterpret_cast<const char*>(begin), size);
    }
    void append(const std::string& text)
    {
        uint8_t* begin;
        uint8_t* end;
        ASSERT_EQ(xstd_vector8_getBeginEnd(&vector, &begin, &end), 0);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
        // The source is the half-open range from bytes to bytes + size, so an empty text passes an
        // empty range.
        ASSERT_EQ(xstd_vector8_insert(&vector, end, bytes, bytes + text.size()), 0);
    }
    xstd_vector8 vector;
};

TEST_F(HostVector, NeverGrownVectorIsEmptyWithNullBegin)
{
    // The out values start non-null and non-zero, so the checks prove that the call wrote them.
    uint8_t dummy = 0;
    uint8_t* begin = &dummy;
    uint8_t* end = &dummy;
    size_t size = 1;
    ASSERT_EQ(xstd_vector8_getBeginSize(&vector, &begin, &size), 0);
    EXPECT_EQ(begin, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(xstd_vector8_getBeginEnd(&vector, &begin, &end), 0);
    EXPECT_EQ(begin, end);
    // Here end is the null pointer of a vector without storage, and inserting an empty range there
    // must still succeed.
    append("");
    EXPECT_EQ(contents(), "");
}

TEST_F(HostVector, InsertAppendsAtTheEndAndShiftsInTheMiddle)
{
    append("heo");
    append(", world");
    uint8_t* begin;
    size_t size;
    ASSERT_EQ(xstd_vector8_getBeginSize(&vector, &begin, &size), 0);
    const uint8_t middle[] = {'l', 'l', '>'};
    // Offset 2 splits "heo, world" into "he" and "o, world"; the third array byte is kept for the
    // insert at the front.
    ASSERT_EQ(xstd_vector8_insert(&vector, begin + 2, middle, middle + 2), 0);
    EXPECT_EQ(contents(), "hello, world");
    // Fetched again, as the insert above may have moved the bytes.
    ASSERT_EQ(xstd_vector8_getBeginSize(&vector, &begin, &size), 0);
    ASSERT_EQ(xstd_vector8_insert(&vector, begin, middle + 2, middle + 3), 0);
    EXPECT_EQ(contents(), ">hello, world");
}

TEST_F(HostVector, PushBackResizeFillAndClear)
{
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const uint8_t byte = static_cast<uint8_t>('a' + i % 26);
        ASSERT_EQ(xstd_vector8_pushBack(&vector, &byte), 0);
        expected += static_cast<char>(byte);
    }
    EXPECT_EQ(contents(), expected);

    const uint8_t fill = 'z';
    // Growing from 1000 to 1003 appends three fill bytes; shrinking to 2 below leaves the first
    // two bytes and uses no fill.
    ASSERT_EQ(xstd_vector8_resizeFill(&vector, 1003, &fill), 0);
    EXPECT_EQ(contents(), expected + "zzz");
    ASSERT_EQ(xstd_vector8_resizeFill(&vector, 2, &fill), 0);
    EXPECT_EQ(contents(), "ab");

    uint8_t* before;
    size_t size;
    ASSERT_EQ(xstd_vector8_getBeginSize(&vector, &before, &size), 0);
    ASSERT_EQ(xstd_vector8_clear(&vector), 0);
    ASSERT_EQ(xstd_vector8_getSize(&vector, &size), 0);
    EXPECT_EQ(size, 0u);
    append("x");
    uint8_t* after;
    ASSERT_EQ(xstd_vector8_getBeginSize(&vector, &after, &size), 0);
    EXPECT_EQ(after, before) << "clear keeps the storage";
}

TEST_F(HostVector, BytesFromTheVectorItselfSurviveGrowth)
{
    append("q");
    for (int i = 0; i < 200; ++i) {
        uint8_t* begin;
        size_t size;
        ASSERT_EQ(xstd_vector8_getBeginSize(&vector, &begin, &size), 0);
        // The source byte lies in the vector's own storage, so a growth step that released the old
        // block before reading it would lose the value.
        ASSERT_EQ(xstd_vector8_pushBack(&vector, begin + size - 1), 0);
    }
    uint8_t* begin;
    size_t size;
    ASSERT_EQ(xstd_vector8_getBeginSize(&vector, &begin, &size), 0);
    const uint8_t* fill = begin;
    // The same hazard for the fill byte, with one jump from 201 to 5000 bytes.
    ASSERT_EQ(xstd_vector8_resizeFill(&vector, 5000, fill), 0);
    EXPECT_EQ(contents(), std::string(5000, 'q'));
}

TEST_F(HostVector, BadPositionsAndRangesAreRefusedAndChangeNothing)
{
    append("abc");
    uint8_t* begin;
    uint8_t* end;
    ASSERT_EQ(xstd_vector8_getBeginEnd(&vector, &begin, &end), 0);
    const uint8_t bytes[] = {'x', 'y'};
    uint8_t elsewhere[4];
    // Three bad positions: one past end, one before begin, and an unrelated array.
    EXPECT_EQ(xstd_vector8_insert(&vector, end + 1, bytes, bytes + 2), XSYS_E_INVALID);
    EXPECT_EQ(xstd_vector8_insert(&vector, begin - 1, bytes, bytes + 2), XSYS_E_INVALID);
    EXPECT_EQ(xstd_vector8_insert(&vector, elsewhere, bytes, bytes + 2), XSYS_E_INVALID);
    EXPECT_EQ(xstd_vector8_insert(&vector, end, bytes + 2, bytes), XSYS_E_INVALID);
    EXPECT_EQ(xstd_vector8_insert(&vector, end, begin, begin + 2), XSYS_E_INVALID) << "range inside the vector";
    EXPECT_EQ(xstd_vector8_insert(&vector, end, nullptr, bytes + 1), XSYS_E_INVALID);
    EXPECT_EQ(xstd_vector8_resizeFill(&vector, 10, nullptr), XSYS_E_INVALID);
    EXPECT_EQ(xstd_vector8_pushBack(&vector, nullptr), XSYS_E_INVALID);
    EXPECT_EQ(xstd_vector8_getSize(&vector, nullptr), XSYS_E_INVALID);
    EXPECT_EQ(xstd_vector8_clear(nullptr), XSYS_E_INVALID);
    EXPECT_EQ(contents(), "abc");
}

TEST_F(HostVector, GrowthThatCannotBeHadLeavesTheVectorIntact)
{
    append("abc");
    const uint8_t fill = 0;
    // The fill pointer is valid, so the refusal comes from the size alone.
    EXPECT_EQ(xstd_vector8_resizeFill(&vector, SIZE_MAX / 2, &fill), XSYS_E_NOMEMORY);
    EXPECT_EQ(contents(), "abc");
}

TEST_F(HostVector, InjectedFailureLeavesTheVectorIntact)
{
    append("abc");
    // Skips no call and fails the next three, which the three calls below use up; contents() then
    // works again.
    ASSERT_EQ(xsys_fault_inject("vector", 0, 3, XSYS_E_NOMEMORY), 0);
    const uint8_t byte = 'd';
    EXPECT_EQ(xstd_vector8_pushBack(&vector, &byte), XSYS_E_NOMEMORY);
    EXPECT_EQ(xstd_vector8_clear(&vector), XSYS_E_NOMEMORY);
    size_t size = 0;
    EXPECT_EQ(xstd_vector8_getSize(&vector, &size), XSYS_E_NOMEMORY);
    EXPECT_EQ(contents(), "abc");
}

} // namespace
