// The subsystem table: at most three slots, filled in order and never removed (a buffer build of
// xdiag_trace_init empties the table). Name and path are copied into memory from the host that the library owns
// for good, so the document can show them however long the caller's texts live.
#include <cstring>

#include "core/locks.h"
#include "xdiag.h"

namespace {

// A copy of `text` (null: an empty text) with its NUL, in a block from the host.
int32_t copy_text(const char* text, char** copy) noexcept
{
    const char* source = text != nullptr ? text : "";
    const size_t size = std::strlen(source) + 1;
    void* block = nullptr;
    const int32_t status = xsys_memory_alloc_internal(size, &block);
    if (status < 0) {
        return status;
    }
    std::memcpy(block, source, size);
    *copy = static_cast<char*>(block);
    return status;
}

} // namespace

extern "C" int32_t xdiag_trace_registerSubsystem(const char* name, const char* path, int32_t sync) noexcept
{
    using namespace xdiag;
    ConfigGuard guard;
    if (guard.failed()) {
        return guard.status();
    }
    xdiag_trace_system& system = trace_system();
    if (system.subsystemCount >= XDIAG_MAX_SUBSYSTEMS) {
        return XDIAG_E_NOT_INITIALIZED;
    }
    char* nameCopy = nullptr;
    int32_t status = copy_text(name, &nameCopy);
    if (status < 0) {
        return status;
    }
    char* pathCopy = nullptr;
    status = copy_text(path, &pathCopy);
    if (status < 0) {
        void* unused = nameCopy; // never registered, so not one of the copies the library keeps for good
        (void)xsys_memory_free_internal(&unused);
        return status;
    }
    const int32_t slot = system.subsystemCount < 0 ? 0 : system.subsystemCount;
    system.subsystems[slot] = xdiag_trace_subsystem{nameCopy, pathCopy, sync};
    system.subsystemCount = slot + 1;
    system.systemInfoValid = 0;
    return status;
}
