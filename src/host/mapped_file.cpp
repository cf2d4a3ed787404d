// Files mapped shared into memory, for a record buffer that outlives its process: the mapping is the page cache
// itself, so every store is in the file the moment it is made. The space is allocated on the disk up front,
// because a store into a sparse mapping on a full disk would kill the process with SIGBUS.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/fault.h"
#include "host/mapped_file.h"
#include "xsys.h"

namespace {

int32_t status_of_space_error(int error) noexcept
{
    return error == ENOSPC || error == EFBIG || error == ENOMEM || error == EDQUOT ? XSYS_E_NOMEMORY : XSYS_E_IO;
}

} // namespace

extern "C" XSYS_API int32_t xsys_mappedFile_create(xsys_mappedFile* file, const char* path, uint64_t size) noexcept
{
    if (file == nullptr)
        return XSYS_E_INVALID;
    *file = xsys_mappedFile{nullptr, 0, -1};
    if (path == nullptr || size == 0)
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mappedFileCreate, &status))
        return status;
    if (size > uint64_t(INT64_MAX) || size > SIZE_MAX)
        return XSYS_E_NOMEMORY;
    const int descriptor = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return XSYS_E_IO;
    const int error = posix_fallocate(descriptor, 0, off_t(size));
    if (error != 0) {
        (void)ftruncate(descriptor, 0);
        close(descriptor);
        return status_of_space_error(error);
    }
    void* base = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (base == MAP_FAILED) {
        const int mapError = errno;
        (void)ftruncate(descriptor, 0);
        close(descriptor);
        return status_of_space_error(mapError);
    }
    *file = xsys_mappedFile{static_cast<uint8_t*>(base), size, descriptor};
    return 0;
}

extern "C" XSYS_API int32_t xsys_mappedFile_write(xsys_mappedFile* file, uint64_t offset, const void* bytes,
                                                  size_t count) noexcept
{
    if (file == nullptr || file->base == nullptr || (bytes == nullptr && count != 0) || offset > uint64_t(INT64_MAX))
        return XSYS_E_INVALID;
    int32_t status;
    if (xhost::fault_hit(xhost::Service::mappedFileWrite, &status))
        return status;
    const auto* from = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t written = pwrite(file->descriptor, from, count, off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return XSYS_E_IO;
        from += written;
        offset += uint64_t(written);
        count -= size_t(written);
    }
    return 0;
}

extern "C" XSYS_API int32_t xsys_mappedFile_close(xsys_mappedFile* file) noexcept
{
    if (file == nullptr)
        return XSYS_E_INVALID;
    if (file->base == nullptr)
        return 0;
    const bool unmapped = munmap(file->base, size_t(file->size)) == 0;
    const bool closed = file->descriptor < 0 || close(file->descriptor) == 0;
    *file = xsys_mappedFile{nullptr, 0, -1};
    return unmapped && closed ? 0 : XSYS_E_FAILED;
}

extern "C" XSYS_API int32_t xhost_mappedFile_keepPrivate(xsys_mappedFile* file) noexcept
{
    if (file == nullptr || file->base == nullptr || file->descriptor < 0)
        return file == nullptr ? XSYS_E_INVALID : 0;
    // One call replaces the shared pages with copy-on-write ones of the same file, so no store of the child falls
    // between the two mappings.
    if (mmap(file->base, size_t(file->size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, file->descriptor, 0) ==
        MAP_FAILED)
        return XSYS_E_NOMEMORY;
    (void)close(file->descriptor);
    file->descriptor = -1;
    return 0;
}
