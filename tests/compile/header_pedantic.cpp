// xdiag.hpp under -Wall -Wextra -pedantic -Werror: every form of its interface is used once, and the program
// checks that the library takes them while it is not initialised (nothing recorded, nothing registered).
#include "xdiag.hpp"

namespace {

xdiag::Channel g_channel{"check/pedantic", "The header check's channel"};

int use_everything()
{
    XDIAG_MESSAGE(g_channel, "{} {:.1f} {} {:#x}", 1, 2.5, "three", 4u);
    XDIAG_MESSAGE(xdiag_trTestRun, "no arguments");
    XDIAG_MESSAGE(&xdiag_trTestRun, "{1} {0}", 'a', true);
    XDIAG_SPAN(g_channel, "scope");
    xdiag::Span span(xdiag_trTestRun, "object", 7);
    span.close();
    xdiag::variable(g_channel, "value", 0.5);
    xdiag::variable(xdiag_trTestRun, "text", "idle");
    return g_channel.on() ? 1 : 0;
}

} // namespace

int main()
{
    return use_everything() == 0 && __xdiag_trace_system.recordCount == 0 ? 0 : 1;
}
