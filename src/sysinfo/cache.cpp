// Placeholder for the system-information cache: until the document writer exists there is no block to build.
#include "xdiag.h"

extern "C" int32_t xdiag_trace_saveSystemInfo(void) noexcept { return XDIAG_E_NOT_INITIALIZED; }
