// File streams over stdio. The open mode fixes which directions are allowed, so a write to a file opened for
// reading fails cleanly; a stream used both ways is flushed or repositioned between directions as stdio needs.
// Pipes and FIFOs open as file streams too; they can be read from their start but never repositioned.
#include <errno.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "host/stream.h"

namespace {

struct FileStream final : xstd_stream {
    FileStream(FILE* file, bool readable, bool writable) noexcept
        : xstd_stream(Kind::file), file(file), readable(readable), writable(writable)
    {
    }
    ~FileStream() override { fclose(file); }

    int32_t write(const void* bytes, size_t count) noexcept override
    {
        if (!writable || !turn(true))
            return XSYS_E_IO;
        used = true;
        return fwrite(bytes, 1, count, file) == count ? 0 : XSYS_E_IO;
    }

    int32_t read(void* bytes, size_t count, size_t* got) noexcept override
    {
        *got = 0;
        if (!readable || !turn(false))
            return XSYS_E_IO;
        used = true;
        *got = fread(bytes, 1, count, file);
        return *got < count && ferror(file) ? XSYS_E_IO : 0;
    }

    int32_t seek(int64_t offset) noexcept override
    {
        if (offset < 0)
            return XSYS_E_INVALID;
        if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
            // A pipe, FIFO or terminal cannot be positioned, but one not read from yet is at its start already.
            return offset == 0 && !used && errno == ESPIPE ? 0 : XSYS_E_IO;
        }
        writing = false;
        return 0;
    }

    // Only output is handed over; a stream opened for reading has nothing to give.
    int32_t flush() noexcept override { return !writable || fflush(file) == 0 ? 0 : XSYS_E_IO; }

    // stdio wants a flush or a seek between writing and reading the same stream.
    bool turn(bool toWriting) noexcept
    {
        if (toWriting == writing)
            return true;
        const int rc = writing ? fflush(file) : fseeko(file, 0, SEEK_CUR);
        writing = toWriting;
        return rc == 0;
    }

    FILE* const file;
    const bool readable;
    const bool writable;
    bool writing = false;
    bool used = false; // read from or written to since it was opened
};

} // namespace

// Modes as fopen takes them: 'r', 'w' or 'a', then any of 'b' and '+'.
extern "C" XSYS_API int32_t xstd_fileStream_open(xstd_stream** stream, const char* path, const char* mode) noexcept
{
    if (stream == nullptr)
        return XSYS_E_INVALID;
    *stream = nullptr;
    if (path == nullptr || mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') ||
        strspn(mode + 1, "b+") != strlen(mode + 1))
        return XSYS_E_INVALID;
    const bool both = strchr(mode, '+') != nullptr;
    FILE* file = fopen(path, mode);
    if (file == nullptr)
        return XSYS_E_IO;
    // A directory opens for reading on Linux and fails only at the first read; refuse it here.
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode)) {
        fclose(file);
        return XSYS_E_IO;
    }
    FileStream* created = new (std::nothrow) FileStream(file, mode[0] == 'r' || both, mode[0] != 'r' || both);
    if (created == nullptr) {
        fclose(file);
        return XSYS_E_NOMEMORY;
    }
    *stream = created;
    return 0;
}
