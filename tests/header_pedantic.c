/* The public headers under the strictest warnings of each C and C++ standard a client may build with (the
 * interface tests build this once per standard, as C and, through header_pedantic.cpp, as C++), and the timeline
 * block's layout as that standard sees it. */
#include <stddef.h>

#include "xdiag.h"

int main(void)
{
    static uint64_t block[(sizeof(xdiag_trace_timeline) + 4 * sizeof(xdiag_trace_timelineSample)) / 8];
    xdiag_trace_timeline* timeline = (xdiag_trace_timeline*)block;
    timeline->capacity = 4;
    timeline->samples[3].value = 1;
    return sizeof(xdiag_trace_timeline) == 56 && offsetof(xdiag_trace_timeline, samples) == 56 &&
                   (uint8_t*)&timeline->samples[3] == (uint8_t*)block + 56 + 3 * 8 &&
                   xdiag_trace_getVersion() == XDIAG_VERSION_NUMBER
               ? 0
               : 1;
}
