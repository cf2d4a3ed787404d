// Compiled once per case by tests/scripts/check_compile.cmake: CHECK_CASE picks one message whose format does not
// fit its arguments, and must fail with the named error; "fits" must compile.
#include "xdiag.hpp"

#include <string>

void emit(xdiag::Channel& channel, int count, double ms, const std::string& name)
{
#if defined(CHECK_FITS)
    XDIAG_MESSAGE(channel, "{} frames in {:.1f} ms on {:>8} {:#x} {:c} {:p}", count, ms, name, 255u, 'c', &count);
#elif defined(CHECK_TOO_FEW_ARGUMENTS)
    XDIAG_MESSAGE(channel, "{} frames in {} ms on {}", count, ms);
#elif defined(CHECK_TOO_MANY_ARGUMENTS)
    XDIAG_MESSAGE(channel, "{} frames", count, ms);
#elif defined(CHECK_PRECISION_ON_INTEGER)
    XDIAG_MESSAGE(channel, "{:.2} frames", count);
#elif defined(CHECK_HEX_ON_TEXT)
    XDIAG_MESSAGE(channel, "on {:x}", name);
#elif defined(CHECK_SIGN_ON_UNSIGNED)
    XDIAG_MESSAGE(channel, "{:+}", 5u);
#elif defined(CHECK_FIXED_ON_INTEGER)
    XDIAG_MESSAGE(channel, "{:f}", count);
#elif defined(CHECK_UNMATCHED_BRACE)
    XDIAG_MESSAGE(channel, "{} frames {", count);
#elif defined(CHECK_UNRECORDABLE_ARGUMENT)
    struct Opaque {
    } opaque;
    XDIAG_MESSAGE(channel, "{}", opaque);
#endif
    (void)channel;
    (void)count;
    (void)ms;
    (void)name;
}
