// Streams: memory and file streams as byte stores, and the buffered line reader over them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "xstd.h"

namespace {

// Copies the stream's current bytes into a string, so the result stays valid when the stream is
// written or closed afterwards.
std::string bytes_of(xstd_stream* stream)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(xstd_memoryStream_getBytes(stream, &data, &size), 0);
    return std::string(reinterpret_cast<const char*>(data), size);
}

TEST(HostMemoryStream, EveryWriteShowsAtOnce)
{
    xstd_stream* stream = nullptr;
    ASSERT_EQ(xstd_memoryStream_new(&stream), 0);
    EXPECT_EQ(bytes_of(stream), "");
    ASSERT_EQ(xstd_bufferedStream_writeAll(stream, 5, "#B 4\r"), 0);
    EXPECT_EQ(bytes_of(stream), "#B 4\r");
    // Null data is accepted when the count is 0; with a count of 1, below, it is refused.
    ASSERT_EQ(xstd_bufferedStream_writeAll(stream, 0, nullptr), 0);
    ASSERT_EQ(xstd_bufferedStream_writeAll(stream, 1, "\n"), 0);
    EXPECT_EQ(bytes_of(stream), "#B 4\r\n");
    EXPECT_EQ(xstd_bufferedStream_writeAll(stream, 1, nullptr), XSYS_E_INVALID);
    EXPECT_EQ(xstd_bufferedStream_writeAll(nullptr, 1, "x"), XSYS_E_INVALID);
    EXPECT_EQ(xstd_stream_close(stream), 0);
    EXPECT_EQ(xstd_stream_close(nullptr), 0);
}

TEST(HostMemoryStream, FromBytesKeepsACopy)
{
    char source[] = "abc";
    xstd_stream* stream = nullptr;
    ASSERT_EQ(xstd_memoryStream_newFromBytes(&stream, source, 3), 0);
    // Changing the caller's array after creation shows whether the stream still points into it.
    source[0] = 'x';
    EXPECT_EQ(bytes_of(stream), "abc");
    xstd_stream_close(stream);
    // The variable still holds the address of the stream closed above. A failed creation must
    // overwrite it with null, so a caller cannot close it twice.
    EXPECT_EQ(xstd_memoryStream_newFromBytes(&stream, nullptr, 3), XSYS_E_INVALID);
    EXPECT_EQ(stream, nullptr);
}

// Gives each test a private temporary directory and a file path inside it. The file itself is not
// created here, which the open-failure test relies on.
class HostFileStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/xhost-stream-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and is copied to the member only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/file.txt";
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes only empty directories. A test that created no
        // file makes unlink fail, which is ignored.
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    std::string directory;
    std::string path;
};

TEST_F(HostFileStream, WrittenBytesReadBackThroughAReader)
{
    xstd_stream* out = nullptr;
    ASSERT_EQ(xstd_fileStream_open(&out, path.c_str(), "wb"), 0);
    // The second line is split between this write and the append below, so reading "two" back
    // proves that append mode continued at the end of the file.
    ASSERT_EQ(xstd_bufferedStream_writeAll(out, 6, "one\r\nt"), 0);
    ASSERT_EQ(xstd_stream_close(out), 0);
    ASSERT_EQ(xstd_fileStream_open(&out, path.c_str(), "ab"), 0);
    ASSERT_EQ(xstd_bufferedStream_writeAll(out, 4, "wo\r\n"), 0);
    ASSERT_EQ(xstd_stream_close(out), 0);

    xstd_stream* in = nullptr;
    ASSERT_EQ(xstd_fileStream_open(&in, path.c_str(), "rb"), 0);
    EXPECT_EQ(xstd_bufferedStream_writeAll(in, 1, "x"), XSYS_E_IO) << "opened for reading only";
    xstd_stream* reader = nullptr;
    ASSERT_EQ(xstd_bufferedStream_new(&reader, in, 80, 0), 0);
    ASSERT_EQ(xstd_bufferedStream_setWindow(reader, 0, -1, 1), 0);
    char line[80];
    // The count works in both directions: on entry it is the room for characters without the
    // terminator, here 79 of 80, and on return the number of bytes taken from the input.
    int32_t count = 79;
    ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
    EXPECT_STREQ(line, "one\r");
    // The carriage return is stored but the line feed is only counted: "one", CR and LF take 5
    // bytes, while the stored line has 4 characters.
    EXPECT_EQ(count, 5);
    count = 79;
    ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
    EXPECT_STREQ(line, "two\r");
    count = 79;
    ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
    // End of input is a count of 0 with a success status, not an error.
    EXPECT_EQ(count, 0);
    // The reader does not own its input, so both are closed, the reader first while its input
    // still exists.
    xstd_stream_close(reader);
    xstd_stream_close(in);
}

// Written bytes may wait in the stream's buffer; after a flush another descriptor sees them, and a device that
// cannot take them makes the flush fail.
TEST_F(HostFileStream, FlushHandsTheBytesToTheSystem)
{
    xstd_stream* out = nullptr;
    ASSERT_EQ(xstd_fileStream_open(&out, path.c_str(), "wb"), 0);
    ASSERT_EQ(xstd_bufferedStream_writeAll(out, 3, "abc"), 0);
    ASSERT_EQ(xstd_bufferedStream_flush(out), 0);
    FILE* other = fopen(path.c_str(), "rb");
    ASSERT_NE(other, nullptr);
    char seen[4] = {};
    // Asking for 4 bytes and getting 3 shows that nothing extra was written. The zeroed array also
    // leaves a terminator for the string comparison.
    EXPECT_EQ(fread(seen, 1, sizeof seen, other), 3u);
    fclose(other);
    EXPECT_STREQ(seen, "abc");
    xstd_stream_close(out);

    // On Linux this device accepts an open but fails each write with "no space left", so the error
    // appears only when the buffer is handed over.
    ASSERT_EQ(xstd_fileStream_open(&out, "/dev/full", "wb"), 0);
    ASSERT_EQ(xstd_bufferedStream_writeAll(out, 3, "abc"), 0) << "still in the buffer";
    EXPECT_EQ(xstd_bufferedStream_flush(out), XSYS_E_IO);
    xstd_stream_close(out);
    EXPECT_EQ(xstd_bufferedStream_flush(nullptr), XSYS_E_INVALID);
}

// A pipe has no positions: a reader's window at its start works until the first read, and fails after it.
TEST_F(HostFileStream, APipeIsReadFromItsStartAndCannotBeRepositioned)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "one\ntwo\n", 8), 8);
    // With the write end closed, the reader meets the end of the data after these 8 bytes instead
    // of blocking for more.
    close(ends[1]);
    xstd_stream* in = nullptr;
    // Opening the descriptor's path gives the stream its own handle on the pipe, so the original
    // read end can be closed right after.
    ASSERT_EQ(xstd_fileStream_open(&in, ("/dev/fd/" + std::to_string(ends[0])).c_str(), "rb"), 0);
    close(ends[0]);
    xstd_stream* reader = nullptr;
    ASSERT_EQ(xstd_bufferedStream_new(&reader, in, 80, 0), 0);
    // The refusal must leave the reader usable, since the same reader is given a valid window
    // next.
    EXPECT_EQ(xstd_bufferedStream_setWindow(reader, 4, -1, 1), XSYS_E_IO) << "only the start needs no seek";
    EXPECT_EQ(xstd_bufferedStream_setWindow(reader, 0, -1, 1), 0);
    char line[80];
    int32_t count = 79;
    ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
    EXPECT_STREQ(line, "one");
    // The same arguments succeeded before the first read. Bytes already taken from a pipe cannot
    // be fetched again, so the reset has to report failure rather than continue from the wrong
    // place.
    EXPECT_EQ(xstd_bufferedStream_setWindow(reader, 0, -1, 1), XSYS_E_IO) << "the start has been read";
    xstd_stream_close(reader);
    xstd_stream_close(in);
}

TEST_F(HostFileStream, OpenFailuresAreReported)
{
    // A real stream gives the output variable a non-null start, so the null check after the failed
    // open means something. The separate pointer keeps it closable.
    xstd_stream* placeholder = nullptr;
    ASSERT_EQ(xstd_memoryStream_new(&placeholder), 0);
    xstd_stream* stream = placeholder;
    EXPECT_EQ(xstd_fileStream_open(&stream, path.c_str(), "rb"), XSYS_E_IO) << "no such file";
    EXPECT_EQ(stream, nullptr);
    xstd_stream_close(placeholder);
    // On Linux fopen with "rb" succeeds on a directory and only reading fails, so a successful
    // fopen alone would not give this result.
    EXPECT_EQ(xstd_fileStream_open(&stream, directory.c_str(), "rb"), XSYS_E_IO) << "a directory";
    EXPECT_EQ(xstd_fileStream_open(&stream, (directory + "/missing/x").c_str(), "wb"), XSYS_E_IO);
    EXPECT_EQ(xstd_fileStream_open(&stream, path.c_str(), "x"), XSYS_E_INVALID);
    EXPECT_EQ(xstd_fileStream_open(&stream, path.c_str(), "wz"), XSYS_E_INVALID);
    EXPECT_EQ(xstd_fileStream_open(&stream, nullptr, "wb"), XSYS_E_INVALID);
    EXPECT_EQ(xstd_fileStream_open(&stream, path.c_str(), nullptr), XSYS_E_INVALID);
}

// The line reader over a memory stream holding `input`: each line as stored and the count of bytes it took.
std::vector<std::pair<std::string, int32_t>> read_lines(const std::string& input, int32_t bufferSize = 80,
                                                        int32_t room = 79)
{
    xstd_stream* in = nullptr;
    EXPECT_EQ(xstd_memoryStream_newFromBytes(&in, input.data(), input.size()), 0);
    xstd_stream* reader = nullptr;
    EXPECT_EQ(xstd_bufferedStream_new(&reader, in, bufferSize, 0), 0);
    EXPECT_EQ(xstd_bufferedStream_setWindow(reader, 0, -1, 1), 0);
    std::vector<std::pair<std::string, int32_t>> lines;
    for (;;) {
        // One byte more than the room holds the terminator. The filler is non-zero, so a
        // terminator can only come from the reader.
        std::vector<char> buffer(static_cast<size_t>(room) + 1, '\x7f');
        int32_t count = room;
        EXPECT_EQ(xstd_iostream_readBuffer(reader, buffer.data(), &count), 0);
        // The count decides the end, not the text, because an empty line also stores an empty
        // string but takes at least one byte.
        if (count <= 0)
            break;
        lines.emplace_back(buffer.data(), count);
        // Each returned line takes at least one byte, so more lines than input bytes means that
        // the reader is making no progress. This stops the loop, and the comparison in the caller
        // then fails.
        if (lines.size() > input.size())
            break;
    }
    xstd_stream_close(reader);
    xstd_stream_close(in);
    return lines;
}

using Lines = std::vector<std::pair<std::string, int32_t>>;

TEST(HostLineReader, CountsBytesTakenSoEmptyLinesAreNotTheEnd)
{
    struct Case {
        const char* name;
        std::string input;
        Lines expected;
    };
    // Each expected pair is the stored text and the bytes taken. In the nul case the explicit
    // length 4 keeps the embedded zero in the input; all 4 bytes are counted, but the stored text,
    // read as a C string, ends after "a".
    const Case cases[] = {
        {"lf", "#E a\n\n#B 4\n", {{"#E a", 5}, {"", 1}, {"#B 4", 5}}},
        {"crlf", "#E a\r\n\r\n#B 4\r\n", {{"#E a\r", 6}, {"\r", 2}, {"#B 4\r", 6}}},
        {"leading empty lines", "\n\n\nx\n", {{"", 1}, {"", 1}, {"", 1}, {"x", 2}}},
        {"final line without lf", "a\nlast", {{"a", 2}, {"last", 4}}},
        {"empty input", "", {}},
        {"only a line feed", "\n", {{"", 1}}},
        {"nul inside a line", std::string("a\0b\n", 4), {{"a", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_lines(c.input), c.expected);
        EXPECT_EQ(read_lines(c.input, 1), c.expected) << "a one-byte buffer reads the same";
        // Three bytes per refill puts the boundaries inside lines: the first case arrives as "#E
        // ", then "a" with two line feeds, so a line must be joined across refills and an empty
        // one found within a refill.
        EXPECT_EQ(read_lines(c.input, 3), c.expected);
    }
}

TEST(HostLineReader, LongLineKeepsItsHeadAndDropsTheTail)
{
    const std::string head(79, 'h');
    // The dropped part begins like a line of its own, so a reader that returned the tail as a
    // second line would give a clearly different result.
    const std::string tail = "#D *" + std::string(117, 't');
    const std::string input = head + tail + "\r\n#E x\n";
    // The count covers the dropped bytes too: 79 for the head, 121 for the tail (4 + 117) and 2
    // for CR and LF, 202 in all. The next line therefore starts cleanly at "#E x".
    const Lines expected = {{head, static_cast<int32_t>(head.size() + tail.size() + 2)}, {"#E x", 5}};
    EXPECT_EQ(read_lines(input), expected);
    EXPECT_EQ(read_lines(input, 7), expected);
    // Both this input and the next take 80 bytes and store 79. Here the extra byte is the line
    // feed; in the next it is a character that did not fit.
    EXPECT_EQ(read_lines(head + "\n"), (Lines{{head, 80}})) << "exactly the room";
    EXPECT_EQ(read_lines(head + "x"), (Lines{{head, 80}})) << "long final line without lf";
    EXPECT_EQ(read_lines("abcdef\nxy\n", 80, 3), (Lines{{"abc", 7}, {"xy", 3}}));
    // With a room of 0 the buffer holds just the terminator, yet the line's 4 bytes are still
    // taken, so the reader moves on.
    EXPECT_EQ(read_lines("abc\n", 80, 0), (Lines{{"", 4}})) << "no room at all";
}

TEST(HostLineReader, WindowResetRereadsAndEndStaysTheEnd)
{
    xstd_stream* in = nullptr;
    ASSERT_EQ(xstd_memoryStream_newFromBytes(&in, "one\ntwo\nthree\n", 14), 0);
    xstd_stream* reader = nullptr;
    ASSERT_EQ(xstd_bufferedStream_new(&reader, in, 80, 0), 0);
    char line[80];
    int32_t count = 79;
    ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
    EXPECT_STREQ(line, "one");
    // All 14 bytes of input fit in the 80-byte buffer, so the reader may have read ahead. Setting
    // the window must also discard that position, or the next line would be "two".
    ASSERT_EQ(xstd_bufferedStream_setWindow(reader, 0, -1, 1), 0);
    for (const char* expected : {"one", "two", "three"}) {
        count = 79;
        ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
        EXPECT_STREQ(line, expected);
    }
    // Reading again after the end must give the same answer, with the line set to an empty string
    // each time.
    for (int i = 0; i < 2; ++i) {
        count = 79;
        ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_STREQ(line, "");
    }
    // The window starts at byte 4, just after "one" and its line feed, and is 5 bytes long: 4 for
    // "two" with its line feed and 1 for the "t" of "three". The -1 used elsewhere sets no end.
    ASSERT_EQ(xstd_bufferedStream_setWindow(reader, 4, 5, 1), 0);
    count = 79;
    ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
    EXPECT_STREQ(line, "two");
    count = 79;
    ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
    EXPECT_STREQ(line, "t") << "the window ends one byte into the third line";
    EXPECT_EQ(count, 1);
    count = 79;
    ASSERT_EQ(xstd_iostream_readBuffer(reader, line, &count), 0);
    EXPECT_EQ(count, 0);
    xstd_stream_close(reader);
    EXPECT_EQ(bytes_of(in), "one\ntwo\nthree\n") << "closing the reader leaves its input";
    xstd_stream_close(in);
}

TEST(HostLineReader, CleanupReleasesTheReaderThroughTheCleanupStack)
{
    xstd_stream* in = nullptr;
    ASSERT_EQ(xstd_memoryStream_new(&in), 0);
    xstd_stream* reader = nullptr;
    ASSERT_EQ(xstd_bufferedStream_new(&reader, in, 80, 0), 0);
    xsys_cleanupEntry stack[1] = {{0, 49, reader, xstd_bufferedStream_cleanup}};
    // An arbitrary value that is no result of the calls here, so any write to the status by the
    // cleanup would show.
    int32_t status = -7;
    EXPECT_EQ(xsys_cleanupExecute_(stack, 1, &status, -1), 0);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(xstd_bufferedStream_writeAll(in, 2, "ok"), 0) << "the input is still usable";
    xstd_stream_close(in);
}

TEST(HostLineReader, BadArgumentsAreRefused)
{
    xstd_stream* in = nullptr;
    ASSERT_EQ(xstd_memoryStream_newFromBytes(&in, "a\n", 2), 0);
    // Starts non-null so that the failed creation below can be seen to reset it. The input stays
    // reachable through its own variable.
    xstd_stream* reader = in;
    EXPECT_EQ(xstd_bufferedStream_new(&reader, nullptr, 80, 0), XSYS_E_INVALID);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(xstd_bufferedStream_new(&reader, in, 0, 0), XSYS_E_INVALID);
    EXPECT_EQ(xstd_bufferedStream_new(&reader, in, 80, 1), XSYS_E_INVALID);
    ASSERT_EQ(xstd_bufferedStream_new(&reader, in, 80, 0), 0);
    EXPECT_EQ(xstd_bufferedStream_setWindow(reader, -1, -1, 1), XSYS_E_INVALID);
    EXPECT_EQ(xstd_bufferedStream_setWindow(reader, 0, -2, 1), XSYS_E_INVALID);
    EXPECT_EQ(xstd_bufferedStream_setWindow(reader, 0, -1, 0), XSYS_E_INVALID);
    EXPECT_EQ(xstd_bufferedStream_setWindow(in, 0, -1, 1), XSYS_E_INVALID) << "not a reader";
    char line[8];
    int32_t count = -1;
    // A negative room is refused before anything is read.
    EXPECT_EQ(xstd_iostream_readBuffer(reader, line, &count), XSYS_E_INVALID);
    count = 7;
    EXPECT_EQ(xstd_iostream_readBuffer(in, line, &count), XSYS_E_INVALID) << "not a reader";
    EXPECT_EQ(xstd_iostream_readBuffer(reader, nullptr, &count), XSYS_E_INVALID);
    EXPECT_EQ(xstd_bufferedStream_writeAll(reader, 1, "x"), XSYS_E_IO) << "a reader is not written";
    const uint8_t* data;
    size_t size;
    EXPECT_EQ(xstd_memoryStream_getBytes(reader, &data, &size), XSYS_E_INVALID);
    // Given a stream that is not a reader, the cleanup must do nothing. The bytes are read back
    // afterwards to show that the stream still exists.
    xstd_bufferedStream_cleanup(in);
    EXPECT_EQ(bytes_of(in), "a\n") << "cleanup frees readers only";
    xstd_bufferedStream_cleanup(nullptr);
    xstd_stream_close(reader);
    xstd_stream_close(in);
}

} // namespace
