// The list writers of the document: the channel map (compact or full), the task array and the task-id map. Each
// copies its list while it holds the configuration lock and writes the copy after releasing it, so formatting,
// appending and thread queries never hold up the configuration operations of other threads.
#include <cstring>

#include "core/atomic_word.h"
#include "core/locks.h"
#include "sysinfo/json_writer.h"
#include "sysinfo/lists.h"

namespace xdiag {

namespace {

constexpr size_t kChannelKeyLength = 127;

struct ChannelSnapshot {
    int32_t count = 0;
    const xdiag_trace_channel* channels[XDIAG_MAX_CHANNELS];
};

struct TaskSnapshot {
    int32_t count = 0;
    xdiag_trace_task tasks[XDIAG_MAX_TASKS];
};

// When the wait fails the snapshot stays empty and the wait's status is the result.
int32_t take_snapshot(ChannelSnapshot& snapshot) noexcept
{
    ConfigGuard guard;
    if (guard.failed()) {
        return guard.status();
    }
    const xdiag_trace_system& system = trace_system();
    const int32_t count = system.channelCount < XDIAG_MAX_CHANNELS ? system.channelCount : XDIAG_MAX_CHANNELS;
    for (int32_t i = 0; i < count; ++i) {
        if (system.channels[i] != nullptr) { // the record is exported: never trust it not to hold a null
            snapshot.channels[snapshot.count++] = system.channels[i];
        }
    }
    return guard.status();
}

int32_t take_snapshot(TaskSnapshot& snapshot) noexcept
{
    ConfigGuard guard;
    if (guard.failed()) {
        return guard.status();
    }
    const xdiag_trace_system& system = trace_system();
    const int32_t slots = system.taskCount < XDIAG_MAX_TASKS ? system.taskCount : XDIAG_MAX_TASKS;
    for (int32_t i = 0; i < slots; ++i) {
        const xdiag_trace_task& slot = system.tasks[i];
        const uint32_t threadId = load_relaxed(slot.threadId);
        if (threadId == 0) {
            continue;
        }
        xdiag_trace_task& copy = snapshot.tasks[snapshot.count++];
        copy.threadId = threadId;
        std::memcpy(copy.name, slot.name, sizeof copy.name);
        copy.name[XDIAG_TASK_NAME_SIZE - 1] = '\0';
    }
    return guard.status();
}

// The channel's name cut to 127 characters with every '/' made '_'; escaped later, when it is written.
void channel_key(const xdiag_trace_channel& channel, char (&key)[kChannelKeyLength + 1]) noexcept
{
    std::memset(key, 0, sizeof key);
    if (channel.name != nullptr) {
        std::memcpy(key, channel.name, strnlen(channel.name, kChannelKeyLength));
    }
    for (char& c : key) {
        if (c == '/') {
            c = '_';
        }
    }
}

void write_channel_object(JsonWriter& out, const xdiag_trace_channel& channel) noexcept
{
    out.piece("{")
        .piece("\"id\":%d", load_relaxed(channel.id))
        .piece(",\"level\":%d", channel.level)
        .piece(",\"visibility\":%d", channel.visibility)
        .piece(",\"description\":\"")
        .text(channel.description)
        .piece("\"")
        .piece(",\"enabled\":%d", load_relaxed(channel.enabled))
        .piece("}");
}

int32_t write_channel_map(xstd_vector8* vector, const char* key, bool full) noexcept
{
    JsonWriter out(vector);
    out.key(key).piece("{");
    ChannelSnapshot snapshot;
    out.step(take_snapshot(snapshot));
    for (int32_t i = 0; i < snapshot.count; ++i) {
        const xdiag_trace_channel& channel = *snapshot.channels[i];
        char name[kChannelKeyLength + 1];
        channel_key(channel, name);
        if (i > 0) {
            out.piece(",");
        }
        if (full) {
            out.key(name);
            write_channel_object(out, channel);
        } else {
            out.piece("\"").text(name).piece("\":%d", load_relaxed(channel.id));
        }
    }
    return out.piece("}").status();
}

} // namespace

int32_t write_task_ids(xstd_vector8* vector, const char* key) noexcept
{
    JsonWriter out(vector);
    out.key(key).piece("{");
    TaskSnapshot snapshot;
    out.step(take_snapshot(snapshot));
    for (int32_t i = 0; i < snapshot.count; ++i) {
        const xdiag_trace_task& task = snapshot.tasks[i];
        if (i > 0) {
            out.piece(",");
        }
        out.piece("\"").text(task.name, sizeof task.name).piece("\":%d", int32_t(task.threadId));
    }
    return out.piece("}").status();
}

} // namespace xdiag

extern "C" {

int32_t xdiag_trace_writeChannel(xstd_vector8* vector, const char* key, const xdiag_trace_channel* channel) noexcept
{
    xdiag::JsonWriter out(vector);
    out.key(key);
    if (channel == nullptr) {
        return out.piece("null").status();
    }
    xdiag::write_channel_object(out, *channel);
    return out.status();
}

int32_t xdiag_trace_writeChannels(xstd_vector8* vector, const char* key, int32_t full) noexcept
{
    return xdiag::write_channel_map(vector, key, full != 0);
}

// A thread that has ended, or that is not one of this process, cannot be queried and gets no priority member.
int32_t xdiag_trace_writeTaskInfo(xstd_vector8* vector, const char* key) noexcept
{
    using namespace xdiag;
    JsonWriter out(vector);
    out.key(key).piece("[");
    TaskSnapshot snapshot;
    out.step(take_snapshot(snapshot));
    for (int32_t i = 0; i < snapshot.count; ++i) {
        const xdiag_trace_task& task = snapshot.tasks[i];
        if (i > 0) {
            out.piece(",");
        }
        out.piece("{")
            .piece("\"id\":%d", int32_t(task.threadId))
            .piece(",\"name\":\"")
            .text(task.name, sizeof task.name)
            .piece("\"");
        int32_t priority = 0;
        if (xsys_thread_queryPriority(task.threadId, &priority) >= 0) {
            out.piece(",\"priority\":%d", priority);
        }
        out.piece("}");
    }
    return out.piece("]").status();
}

} // extern "C"
