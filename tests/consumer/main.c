/* A client of the installed library: initialise, emit on a built-in channel, drain. */
#include <stdio.h>

#include <xdiag.h>

int main(void)
{
    uint32_t size = 0;
    uint8_t* data = NULL;
    if (xdiag_trace_init(4096, NULL) < 0) {
        return 1;
    }
    xdiag_traceRecordWithText(&xdiag_trTestRun, XDIAG_RECORD_MESSAGE, "installed");
    xdiag_trace_getBuffer(&size, &data);
    printf("drained %u bytes, version %d\n", (unsigned)size, xdiag_trace_getVersion());
    return size == 80 ? 0 : 1; /* time-sync 16, anchor 36, header 16, "installed" 10, zero fill 2 */
}
