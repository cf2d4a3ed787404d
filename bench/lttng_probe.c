/* Instantiates the benchmark's tracepoint provider and the tracepoint definitions in the benchmark binary. */
#define TRACEPOINT_CREATE_PROBES
#define TRACEPOINT_DEFINE
#include "lttng_probe.h"
