/* The public header compiled as C11 with warnings as errors, and used the way a C client uses it. */
#include <stdio.h>
#include <string.h>

#include "xdiag.h"

int main(void)
{
    uint32_t size = 0;
    uint8_t* data = NULL;
    if (xdiag_trace_init(4096, NULL) < 0 || xdiag_trace_ready() < 0) {
        fputs("initialisation failed\n", stderr);
        return 1;
    }
    if (xdiag_traceIsOn(&xdiag_trOsConsole)) {
        xdiag_traceRecordWithText(&xdiag_trOsConsole, XDIAG_RECORD_MESSAGE, "hello from C");
    }
    xdiag_trace_excludeThreads(0, 0);
    /* The time-sync record (16 bytes) and the time-of-day anchor (36) open the part. */
    if (xdiag_trace_getBuffer(&size, &data) < 0 || size != 84 || memcmp(data + 68, "hello from C", 13) != 0) {
        fprintf(stderr, "unexpected part of %u bytes\n", (unsigned)size);
        return 1;
    }
    xdiag_trace_shutdown();
    return 0;
}
