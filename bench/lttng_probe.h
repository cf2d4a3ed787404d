/* The tracepoint provider of the benchmark: one event with an int and a short string, declared twice so that one
 * copy can be enabled in a session while the other stays disabled in the same run. */
#undef TRACEPOINT_PROVIDER
#define TRACEPOINT_PROVIDER xdiag_bench

#undef TRACEPOINT_INCLUDE
#define TRACEPOINT_INCLUDE "./lttng_probe.h"

#if !defined(XDIAG_BENCH_LTTNG_PROBE_H) || defined(TRACEPOINT_HEADER_MULTI_READ)
#define XDIAG_BENCH_LTTNG_PROBE_H

#include <lttng/tracepoint.h>

TRACEPOINT_EVENT(xdiag_bench, active,
                 TP_ARGS(int, value, const char*, text),
                 TP_FIELDS(ctf_integer(int, value, value) ctf_string(text, text)))

TRACEPOINT_EVENT(xdiag_bench, idle,
                 TP_ARGS(int, value, const char*, text),
                 TP_FIELDS(ctf_integer(int, value, value) ctf_string(text, text)))

#endif

#include <lttng/tracepoint-event.h>
