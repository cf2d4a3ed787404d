// The system-information document: one JSON object without whitespace, its members in a fixed order, "signals"
// and "subsystems" only when there is something to show. The whole document is written under the configuration
// lock (a no-op level for the cache builder, which holds it already), so identity, signals, subsystems and the
// three lists all come from one state even for a caller that writes the document directly.
#include <cinttypes>

#include "core/atomic_word.h"
#include "core/clock.h"
#include "core/locks.h"
#include "sysinfo/json_writer.h"
#include "sysinfo/lists.h"

namespace {

void write_subsystem(xdiag::JsonWriter& out, const xdiag_trace_subsystem& subsystem) noexcept
{
    out.piece("{")
        .piece("\"$type\":\"TraceSubsystem\"")
        .piece(",\"name\":\"")
        .text(subsystem.name)
        .piece("\"")
        .piece(",\"path\":\"")
        .text(subsystem.path)
        .piece("\"")
        .piece(",\"sync\":%s", subsystem.sync != 0 ? "true" : "false")
        .piece("}");
}

} // namespace

extern "C" int32_t xdiag_trace_writeTraceSystemInfo(xstd_vector8* vector) noexcept
{
    using namespace xdiag;
    ConfigGuard guard;
    const xdiag_trace_system& system = trace_system();
    JsonWriter out(vector);
    out.step(guard.status());
    out.piece("{")
        .piece("\"$type\":\"TraceSystemInfo\"")
        .piece(",\"hostName\":\"")
        .text(system.hostName, sizeof system.hostName)
        .piece("\"")
        .piece(",\"hostVersion\":\"")
        .text(system.hostVersion, sizeof system.hostVersion)
        .piece("\"");
    if (system.signals[0] != '\0') {
        out.piece(",\"signals\":\"").text(system.signals, sizeof system.signals).piece("\"");
    }

    const uint32_t clockRate = uint32_t(clock_rate());
    const uint64_t bufferSize = XDIAG_BUFFER_PARTS * load_relaxed(system.bufferSize);
    out.piece(",\"clockRate\":%d", int32_t(clockRate))
        .piece(",\"udpPort\":%d", int32_t(load_relaxed(xdiag_trace_udpPort)));
    // Readers take the size as 32 bits, negative from 2 GiB on; a buffer of 4 GiB or more has no 32-bit form and
    // is written whole, where a 32-bit form would say 0 or a small size.
    if (bufferSize <= UINT32_MAX) {
        out.piece(",\"bufferSize\":%d", int32_t(uint32_t(bufferSize)));
    } else {
        out.piece(",\"bufferSize\":%" PRIu64, bufferSize);
    }
    out.piece(",\"testServerActive\":%s", load_relaxed(xdiag_trace_unitTestServerStarted) == 1 ? "true" : "false")
        .piece(",\"testServerPort\":%d", int32_t(load_relaxed(xdiag_trace_unittestServerPort)));

    out.piece(",").step(xdiag_trace_writeTaskInfo(vector, "tasks"));
    out.piece(",").step(xdiag_trace_writeChannels(vector, "channelIDs", 0));
    out.piece(",").step(write_task_ids(vector, "taskIDs"));

    const int32_t subsystems = system.subsystemCount < XDIAG_MAX_SUBSYSTEMS ? system.subsystemCount
                                                                             : XDIAG_MAX_SUBSYSTEMS;
    if (subsystems > 0) {
        out.piece(",").key("subsystems").piece("[");
        for (int32_t i = 0; i < subsystems; ++i) {
            if (i > 0) {
                out.piece(",");
            }
            write_subsystem(out, system.subsystems[i]);
        }
        out.piece("]");
    }
    return out.piece("}").status();
}
