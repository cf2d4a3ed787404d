/* The public headers under the strictest warnings of each C and C++ standard a client may build with; the
 * interface tests compile this file once per standard, as C and as C++. */
#include "xdiag.h"

int main(void)
{
    static uint64_t block[(sizeof(xdiag_trace_timeline) + 4 * sizeof(xdiag_trace_timelineSample)) / 8];
    xdiag_trace_timeline* timeline = (xdiag_trace_timeline*)block;
    timeline->capacity = 4;
    timeline->samples[3].value = 1;
    return timeline->samples[3].value == 1 && xdiag_trace_getVersion() == XDIAG_VERSION_NUMBER ? 0 : 1;
}
