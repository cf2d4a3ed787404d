// The channel registry's operations: registration, switching by id and by name, lookups and listing. At most 400
// entries, so every lookup is a plain linear scan. Switch words are stored with relaxed atomics because emitting
// code tests them without a lock; "os/critical" is protected by its address, so a look-alike name is not.
#include <cstring>

#include "xdiag.h"
#include "channels/registration.h"
#include "core/atomic_word.h"
#include "core/locks.h"
#include "records/name_records.h"

namespace xdiag {
namespace {

// The number of registry entries that hold a descriptor, kept within the table even if the word was disturbed.
int32_t registered_count() noexcept
{
    const int32_t count = trace_system().channelCount;
    return count < 0 ? 0 : count > XDIAG_MAX_CHANNELS ? XDIAG_MAX_CHANNELS : count;
}

bool is_protected(const xdiag_trace_channel* channel) noexcept { return channel == &xdiag_trOsCritical; }

void switch_channel(xdiag_trace_channel* channel, int32_t value) noexcept { store_relaxed(channel->enabled, value); }

} // namespace
} // namespace xdiag

extern "C" {

int32_t xdiag_trace_registerChannels(int32_t count, xdiag_trace_channel* const* descriptors) noexcept
{
    using namespace xdiag;
    ConfigGuard lock;
    if (lock.failed()) {
        return lock.status();
    }
    const int32_t before = registered_count();
    if (descriptors != nullptr) {
        register_descriptors(count, descriptors);
    }
    const int32_t after = registered_count();
    trace_system().systemInfoValid = 0;
    lock.release();
    // Entries are never removed or moved, so the new ones can be read once the lock is given up.
    const xdiag_trace_system& system = trace_system();
    for (int32_t entry = before; entry < after; ++entry) {
        const xdiag_trace_channel* channel = system.channels[entry];
        emit_name_record(XDIAG_NAME_CHANNEL, uint32_t(entry + 1), channel->name, XDIAG_MAX_NAME_LENGTH);
    }
    return lock.status();
}

int32_t xdiag_trace_enableChannels(int32_t count, const int32_t* ids, int32_t value) noexcept
{
    using namespace xdiag;
    ConfigGuard lock;
    if (lock.failed() || ids == nullptr) {
        return lock.status();
    }
    const xdiag_trace_system& system = trace_system();
    const int32_t registered = registered_count();
    for (int32_t i = 0; i < count; ++i) {
        for (int32_t entry = 0; entry < registered; ++entry) {
            xdiag_trace_channel* channel = system.channels[entry];
            if (!is_protected(channel) && channel->id == ids[i]) {
                switch_channel(channel, value);
                break;
            }
        }
    }
    return lock.status();
}

int32_t xdiag_trace_enableChannelsByName(const char* pattern, int32_t value) noexcept
{
    using namespace xdiag;
    const char* star = pattern != nullptr ? std::strchr(pattern, '*') : nullptr;
    ConfigGuard lock;
    if (lock.failed() || pattern == nullptr) {
        return lock.status();
    }
    const xdiag_trace_system& system = trace_system();
    const int32_t registered = registered_count();
    for (int32_t entry = 0; entry < registered; ++entry) {
        xdiag_trace_channel* channel = system.channels[entry];
        if (is_protected(channel) || channel->name == nullptr) {
            continue;
        }
        if (star != nullptr) {
            // strncmp stops at the end of a shorter name, which then differs from the prefix.
            if (std::strncmp(channel->name, pattern, size_t(star - pattern)) == 0) {
                switch_channel(channel, value);
            }
        } else if (std::strcmp(channel->name, pattern) == 0) {
            switch_channel(channel, value);
            break;
        }
    }
    return lock.status();
}

int32_t xdiag_trace_getChannelById(int32_t id, xdiag_trace_channel** result) noexcept
{
    using namespace xdiag;
    if (result != nullptr) {
        *result = nullptr;
    }
    ConfigGuard lock;
    if (lock.failed() || result == nullptr) {
        return lock.status();
    }
    const xdiag_trace_system& system = trace_system();
    const int32_t registered = registered_count();
    for (int32_t entry = 0; entry < registered; ++entry) {
        if (system.channels[entry]->id == id) {
            *result = system.channels[entry];
            break;
        }
    }
    return lock.status();
}

int32_t xdiag_trace_getChannelByName(const char* name, xdiag_trace_channel** result) noexcept
{
    using namespace xdiag;
    ConfigGuard lock;
    if (lock.failed() || result == nullptr) {
        return lock.status();
    }
    *result = nullptr;
    if (name == nullptr) {
        return lock.status();
    }
    const xdiag_trace_system& system = trace_system();
    const int32_t registered = registered_count();
    for (int32_t entry = 0; entry < registered; ++entry) {
        const char* candidate = system.channels[entry]->name;
        if (candidate != nullptr && std::strcmp(candidate, name) == 0) {
            *result = system.channels[entry];
            break;
        }
    }
    return lock.status();
}

int32_t xdiag_trace_getChannels(int32_t* count, xdiag_trace_channel** descriptors) noexcept
{
    using namespace xdiag;
    ConfigGuard lock;
    if (lock.failed() || count == nullptr) {
        return lock.status();
    }
    const int32_t registered = registered_count();
    if (descriptors == nullptr) {
        *count = registered;
        return lock.status();
    }
    const int32_t capacity = *count < 0 ? 0 : *count;
    const int32_t copied = capacity < registered ? capacity : registered;
    for (int32_t entry = 0; entry < copied; ++entry) {
        descriptors[entry] = trace_system().channels[entry];
    }
    *count = copied;
    return lock.status();
}

} // extern "C"
