#!/usr/bin/env python3
"""Turns the benchmark binary's JSON output into bench/results.md: every median, then the target ratios."""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians, errors = {}, {}
    for entry in data["benchmarks"]:
        name = entry.get("run_name", entry["name"])
        if entry.get("error_occurred"):
            errors[name] = entry.get("error_message", "error")
            continue
        if entry.get("aggregate_name") != "median":
            continue
        entry["ns"] = entry["real_time"] * UNIT_NS[entry["time_unit"]]
        medians[name] = entry
    return data["context"], medians, errors


def key(base, threads=None):
    return f"{base}/real_time/threads:{threads}" if threads else base


def ratio_rows(medians):
    def ns(base, threads=None):
        entry = medians.get(key(base, threads))
        return entry["ns"] if entry else None

    def rate(base):
        entry = medians.get(base)
        return entry.get("bytes_per_second") if entry else None

    record1 = ns("BM_xdiag_RecordWithText", 1)
    record8 = ns("BM_xdiag_RecordWithText", 8)
    record32 = ns("BM_xdiag_RecordWithText", 32)
    unfenced = ns("BM_floor_TimeUnfenced")
    rows = [
        ("Short text record, 1 thread / floor: counter + copy under an uncontended mutex",
         record1, ns("BM_floor_CopyUnderMutex", 1), "<=", 1.2),
        ("LTTng-UST enabled tracepoint, 1 thread / short text record, 1 thread",
         ns("BM_lttng_Enabled", 1), record1, ">=", 4.0),
        ("spdlog null-sink logger, 1 thread / short text record, 1 thread",
         ns("BM_spdlog_NullSink", 1), record1, ">=", 2.0),
        ("Short text record, 8 threads / floor: atomic shared cursor, 8 threads",
         record8, ns("BM_floor_CopyAtomicCursor", 8), "<=", 1.0),
        ("Short text record, 8 threads / short text record, 1 thread (no collapse)",
         record8, record1, "<=", 10.0),
        ("Short text record in a recorder file, 1 thread / on the heap buffer, 1 thread",
         ns("BM_xdiag_RecordWithText_Recorder", 1), record1, "<=", 1.1),
        ("Short text record in a recorder file, 8 threads / on the heap buffer, 8 threads",
         ns("BM_xdiag_RecordWithText_Recorder", 8), record8, "<=", 1.1),
        ("Short text record, 32 threads / short text record, 8 threads (no collapse)",
         record32, record8, "<=", 3.0),
        ("Time order candidate: lfence; rdtsc under a lock / bare rdtsc",
         ns("BM_floor_TimeLfence"), unfenced, None, None),
        ("Time order candidate: rdtscp under a lock / bare rdtsc",
         ns("BM_floor_TimeRdtscp"), unfenced, None, None),
        ("Time order candidate (kept): bare rdtsc held to the last time written / bare rdtsc",
         ns("BM_floor_TimeHeldToLast"), unfenced, None, None),
        *[(f"Buffer lock candidate, {label}, 8 threads / floor: atomic shared cursor, 8 threads",
           ns(f"BM_candidate_{name}", 8), ns("BM_floor_CopyAtomicCursor", 8), None, None)
          for name, label in CANDIDATES if ns(f"BM_candidate_{name}", 8) is not None],
        ("Buffer lock candidate, lock-free 16-byte word, 32 threads / 8 threads",
         ns("BM_candidate_LockFree", 32), ns("BM_candidate_LockFree", 8), None, None),
        ("For comparison: recursive pthread mutex floor, 8 threads / 1 thread",
         ns("BM_floor_CopyUnderRecursiveMutex", 8), ns("BM_floor_CopyUnderRecursiveMutex", 1), None, None),
        ("C++ message (2 integers, short text), 1 thread / short text record, 1 thread",
         ns("BM_xdiag_Message", 1), record1, "<=", 1.5),
        ("C++ message (2 integers, short text), 8 threads / short text record, 8 threads",
         ns("BM_xdiag_Message", 8), record8, "<=", 1.0),
        ("The same message through xdiag_tracePrintf, 1 thread / C++ message, 1 thread",
         ns("BM_xdiag_PrintfMessage", 1), ns("BM_xdiag_Message", 1), None, None),
        ("The same message through spdlog's null-sink logger, 1 thread / C++ message, 1 thread",
         ns("BM_spdlog_NullSinkMessage", 1), ns("BM_xdiag_Message", 1), None, None),
        ("C++ message on a channel that is off / disabled channel test-and-skip",
         ns("BM_xdiag_MessageDisabled", 1), ns("BM_xdiag_DisabledChannel", 1), "<=", 1.2),
        ("Disabled channel test-and-skip / LTTng-UST disabled tracepoint",
         ns("BM_xdiag_DisabledChannel", 1), ns("BM_lttng_Disabled", 1), "<=", 2.0),
        ("Scrambler bytes per second / byte-serial loop",
         rate("BM_xdiag_Scramble4MiB"), rate("BM_scrambler_Serial"), ">=", 10.0),
    ]
    return rows


# The buffer lock's candidates (bench/section_candidates.h): benchmark suffix, what the tables call it. bench/run
# measures the two that lost only when asked to (--lost-candidates); their rows appear when they were measured.
CANDIDATES = [("Ticket", "ticket lock"), ("Queue", "queue lock"), ("LockFree", "lock-free 16-byte word")]
# Rows of the latency table beside xdiag and the peer: the floor of one shared stream and the candidates.
REFERENCE_TRACERS = [("atomic_floor", "floor: atomic shared cursor"),
                     ("candidate_ticket", "candidate: ticket lock"),
                     ("candidate_queue", "candidate: queue lock"),
                     ("candidate_lockfree", "candidate: lock-free 16-byte word")]

LATENCY_COLUMNS = ["p50", "p99", "p99.9", "p99.99", "max", "wall_ns_per_record"]
LOADS = [("0", "none (saturated)"), ("1000", "about 1 us"), ("10000", "about 10 us")]


def latency_entry(medians, peer, load, prefix="BM_latency"):
    for name, entry in medians.items():
        if name.startswith(f"{prefix}_{peer}/{load}/"):
            return entry
    return None


def latency_cells(entry, dropped=False):
    cells = " | ".join(fmt_ns(entry.get(column, 0.0)) for column in LATENCY_COLUMNS)
    share = f"{entry['dropped_percent']:.2f} %" if dropped and "dropped_percent" in entry else "n/a"
    preempted = f"{entry['preempted_per_10k']:.2f}" if "preempted_per_10k" in entry else "n/a"
    return f"{cells} | {share} | {preempted}"


def within_bound_or_slower_peer(limit, peer):
    """The bound, or 5x the peer's figure where the peer itself is slower than the bound."""
    return limit if peer is None or peer <= limit else 5 * peer


def within_larger_of(limit, peer):
    """The larger of the bound and 5x the peer's figure."""
    return limit if peer is None else max(limit, 5 * peer)


# The two latency runs: title, benchmark prefix, rows for reference, and the tail targets (percentile, bound, how
# the peer's figure of the same run moves it).
LATENCY_RUNS = [
    ("Per-call latency, 8 recording threads and a drain thread", "BM_latency", REFERENCE_TRACERS,
     (("p99.9", 1e3, within_bound_or_slower_peer), ("p99.99", 5e3, within_bound_or_slower_peer))),
    ("Per-call latency, 32 recording threads and a drain thread on 4 processors", "BM_latency32on4",
     REFERENCE_TRACERS[:1],
     (("p99.9", 5e3, within_larger_of), ("p99.99", 100e3, within_larger_of))),
]


def latency_rows(medians):
    """The per-call latency tables, xdiag beside the enabled tracepoint of the same run (and the floor and the
    buffer lock's candidates that were measured, for reference), and the tail targets of each run."""
    out = []
    for title, prefix, references, tails in LATENCY_RUNS:
        out += [f"## {title}", "",
                "| Pause between a thread's records | Tracer | p50 | p99 | p99.9 | p99.99 | max | wall time per record "
                "| records dropped | preemptions per 10k calls |",
                "|---|---|---|---|---|---|---|---|---|---|"]
        targets = []
        for load, label in LOADS:
            entries = {peer: latency_entry(medians, peer, load, prefix) for peer in ("xdiag", "lttng")}
            for peer, entry in entries.items():
                name = "xdiag" if peer == "xdiag" else "LTTng-UST"
                if entry is None:
                    out.append(f"| {label} | {name} | not measured | | | | | | | |")
                else:
                    out.append(f"| {label} | {name} | {latency_cells(entry, peer == 'xdiag')} |")
            for reference, description in references:
                entry = latency_entry(medians, reference, load, prefix)
                if entry is not None:
                    out.append(f"| {label} | {description} | {latency_cells(entry)} |")
            mine, peer = entries["xdiag"], entries["lttng"]
            for column, limit, rule in tails:
                if mine is None:
                    targets.append((f"{column} at pause {label}", None, None, False))
                    continue
                bound = rule(limit, None if peer is None else peer[column])
                targets.append((f"{column} at pause {label}", mine[column], bound, mine[column] <= bound))
        out += ["", "| Tail target | xdiag | Limit | Met |", "|---|---|---|---|"]
        for label, value, bound, met in targets:
            if value is None:
                out.append(f"| {label} | not measured | | no figure |")
            else:
                out.append(f"| {label} | {fmt_ns(value)} | {fmt_ns(bound)} | {'yes' if met else 'no'} |")
        out.append("")
    return out


def fmt_ns(value):
    if value >= 1e6:
        return f"{value / 1e6:.2f} ms"
    if value >= 1e3:
        return f"{value / 1e3:.2f} us"
    return f"{value:.2f} ns"


def main():
    source, target = sys.argv[1], sys.argv[2]
    notes = sys.argv[3:]
    context, medians, errors = load(source)
    out = ["# Benchmark results", ""]
    out.append(f"Run of {context.get('date', '?')} on {context.get('num_cpus', '?')} CPUs at "
               f"{context.get('mhz_per_cpu', '?')} MHz; load average at start "
               f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}. "
               "Medians over the repetitions; with threads, time is wall time over the records of all threads.")
    out.extend(["", *notes, ""] if notes else [""])
    out.append("## Targets")
    out.append("")
    out.append("| Ratio | Measured | Target | Met |")
    out.append("|---|---|---|---|")
    for label, top, bottom, op, limit in ratio_rows(medians):
        if top is None or bottom is None or bottom == 0:
            out.append(f"| {label} | not measured | {op or ''} {limit or ''} | no figure |")
            continue
        value = top / bottom
        if op is None:
            out.append(f"| {label} | {value:.2f}x | (reference) | |")
            continue
        met = value <= limit if op == "<=" else value >= limit
        out.append(f"| {label} | {value:.2f}x | {op} {limit:g}x | {'yes' if met else 'no'} |")
    sys_values = [entry.get("sys%") for name, entry in medians.items()
                  if name.startswith("BM_xdiag_") and entry.get("sys%") is not None]
    if sys_values:
        out.append(f"| Largest system-time share of any xdiag record benchmark | {max(sys_values):.2f}% | near 0 | "
                   f"{'yes' if max(sys_values) < 2.0 else 'no'} |")
    out.append("")
    out.extend(latency_rows(medians))
    out.append("## Every median")
    out.append("")
    out.append("| Benchmark | Threads | Time per operation | Throughput | sys% |")
    out.append("|---|---|---|---|---|")
    for name, entry in medians.items():
        if name.startswith("BM_latency"):
            continue
        base = name.split("/")[0]
        threads = entry.get("threads", 1)
        throughput = ""
        if "bytes_per_second" in entry:
            throughput = f"{entry['bytes_per_second'] / 2**20:.0f} MiB/s"
        system = f"{entry['sys%']:.2f}" if "sys%" in entry else ""
        out.append(f"| {base} | {threads} | {fmt_ns(entry['ns'])} | {throughput} | {system} |")
    for name, message in errors.items():
        out.append(f"| {name} | | not run: {message} | | |")
    out.append("")
    with open(target, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
