// A C++ client of the installed library: a channel of its own, a checked message, a span and a variable, drained.
#include <cstdio>

#include <xdiag.hpp>

namespace {
xdiag::Channel g_installed{"consumer/installed", "The consumer's own channel", 3, 2, true};
}

int main()
{
    if (xdiag_trace_init(1u << 16, nullptr) < 0) {
        return 1;
    }
    const uint32_t before = __xdiag_trace_system.recordCount;
    {
        XDIAG_SPAN(g_installed, "main");
        XDIAG_MESSAGE(g_installed, "installed {} {:.1f}", 1, 2.5);
        xdiag::variable(g_installed, "answer", 42);
    }
    uint32_t size = 0;
    uint8_t* data = nullptr;
    xdiag_trace_getBuffer(&size, &data);
    std::printf("drained %u bytes\n", unsigned(size));
    // Four records of its own (open, message, variable, close) beside the library's own, such as the channel's
    // name record.
    return __xdiag_trace_system.recordCount - before >= 4 && size > 16 ? 0 : 1;
}
