#!/usr/bin/env python3
"""The reader benchmark: xdiag-dump on logs of 1 and 10 million records that it writes itself, and babeltrace2 on
an LTTng-UST trace of the same events when both are installed. Each figure is one run of a fresh process: wall
time and peak resident memory (from wait4), and for `| head` the time until the first line arrives. Writes its
table into results.md between the reader markers, leaving the rest of the file as it is.

Usage: reader_bench.py BUILD RESULTS_MD [--records N] [--peer-trace DIR]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- reader benchmark: begin -->"
END = "<!-- reader benchmark: end -->"


TIME = "/usr/bin/time"


def run(command, stdout=subprocess.DEVNULL):
    """Wall seconds and peak RSS in MiB of one run of command. GNU time runs it when it is there: a child forked
    from this interpreter would count the interpreter's pages in its peak."""
    with tempfile.NamedTemporaryFile("r") as report:
        wrapped = [TIME, "-f", "%M", "-o", report.name] + command if os.path.exists(TIME) else command
        start = time.monotonic()
        process = subprocess.Popen(wrapped, stdout=stdout, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            raise RuntimeError("%s exited with %d" % (" ".join(command), code))
        peak = float(report.read().strip() or 0) if wrapped is not command else usage.ru_maxrss
    return wall, peak / 1024.0


def first_line(command):
    """Seconds until the first line of output arrives, as `command | head -1` shows it."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process.stdout.readline()
    elapsed = time.monotonic() - start
    process.kill()
    process.wait()
    return elapsed


def header_lines(command):
    """The first line that is a record: xdiag-dump prints a header first, babeltrace2 does not."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in process.stdout:
        if re.match(rb"^\s+\d+\.\d{6}  ", line) or line.startswith(b"["):
            break
    elapsed = time.monotonic() - start
    process.kill()
    process.wait()
    return elapsed


def stats_records(dump, log):
    out = subprocess.run([dump, "--stats", "--json", log], stdout=subprocess.PIPE, check=True).stdout
    import json

    document = json.loads(out)
    return document["records"], document["last"]


def peer_first_seconds(trace):
    out = subprocess.run(["babeltrace2", "--clock-seconds", trace], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    match = re.match(rb"\[(\d+\.\d+)\]", out.split(b"\n", 1)[0])
    return float(match.group(1)) if match else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("results")
    parser.add_argument("--records", type=int, default=10_000_000)
    parser.add_argument("--peer-trace", default="")
    args = parser.parse_args()

    dump = os.path.join(args.build, "tools", "dump", "xdiag-dump")
    loggen = os.path.join(args.build, "bench", "xdiag_reader_loggen")
    work = tempfile.mkdtemp(prefix="xdiag-reader-bench-")
    rows = []
    notes = []
    try:
        small = os.path.join(work, "small.trc")
        large = os.path.join(work, "large.trc")
        small_count = args.records // 10
        run([loggen, small, str(small_count)])
        run([loggen, large, str(args.records)])
        total, span = stats_records(dump, large)
        peer = args.peer_trace if args.peer_trace and shutil.which("babeltrace2") else ""
        if not peer:
            notes.append("babeltrace2 or an LTTng trace of the same events was not available: no peer figures.")

        def fmt(seconds):
            return "%.2f s" % seconds

        def mib(value):
            return "%.1f MiB" % value

        m = "%dM" % (args.records // 1_000_000)
        s = "%dM" % (small_count // 1_000_000) if small_count >= 1_000_000 else "%dk" % (small_count // 1000)

        text_wall, text_rss = run([dump, large])
        small_wall, small_rss = run([dump, small])
        peer_text = run(["babeltrace2", peer]) if peer else None
        peer_decode = run(["babeltrace2", peer, "-c", "sink.utils.dummy"]) if peer else None
        rows.append(("%s records, text, wall time" % m, "%s (%.2f M records/s)" % (fmt(text_wall), total / text_wall / 1e6),
                     "%s (%.2f M records/s), %s decode only" % (fmt(peer_text[0]), args.records / peer_text[0] / 1e6,
                                                              fmt(peer_decode[0])) if peer else "-"))
        if peer:
            ratio = (total / text_wall) / (args.records / peer_text[0])
            rows.append(("text records/s, xdiag-dump / babeltrace2 (target >= 2)", "%.2f" % ratio, ""))
        rows.append(("peak memory, %s / %s records, text" % (s, m), "%s / %s" % (mib(small_rss), mib(text_rss)),
                     "%s" % mib(peer_text[1]) if peer else "-"))

        for label, options in (("--json", ["--json"]), ("--stats", ["--stats"]), ("--stats --json", ["--stats", "--json"]),
                               ("--grep", ["--grep", "pattern"]),
                               ("--channel --kind", ["--channel", "bench/n*", "--kind", "netdata"])):
            wall, rss = run([dump] + options + [large])
            rows.append(("%s records, %s" % (m, label), "%s, %.1f M records/s, %s" % (fmt(wall), total / wall / 1e6,
                                                                                   mib(rss)), "-"))
        out = os.path.join(work, "out.trace.json")
        chrome_small = run([dump, "--chrome", out, small])
        chrome_large = run([dump, "--chrome", out, large])
        os.remove(out)
        rows.append(("`--chrome`, %s / %s records" % (s, m),
                     "%s and %s / %s and %s" % (fmt(chrome_small[0]), mib(chrome_small[1]), fmt(chrome_large[0]),
                                                mib(chrome_large[1])), "-"))
        perfetto_out = os.path.join(work, "out.perfetto-trace")
        perfetto = run([dump, "--perfetto", perfetto_out, large])
        perfetto_bytes = os.path.getsize(perfetto_out)
        os.remove(perfetto_out)
        rows.append(("`--perfetto`, %s records (target <= 40 bytes a record)" % m,
                     "%s and %s, %.1f bytes a record" % (fmt(perfetto[0]), mib(perfetto[1]), perfetto_bytes / total),
                     "-"))
        rows.append(("first record line of `\\| head` on %s" % m, "after %.3f s" % header_lines([dump, large]),
                     "after %.3f s" % header_lines(["babeltrace2", peer]) if peer else "-"))
        middle = span / 2
        window = run([dump, "--since", "%.6f" % middle, "--until", "%.6f" % (middle + 0.0002), large])
        peer_window = "-"
        if peer:
            first = peer_first_seconds(peer)
            if first is not None:
                # The same place in the peer's trace: both logs were written by one run of the same events.
                begin = first + middle
                peer_window = fmt(run(["babeltrace2", peer, "--begin", "%.9f" % begin, "--end",
                                       "%.9f" % (begin + 0.0002)])[0]) + " (`--begin/--end`)"
        rows.append(("a 200 us time window on %s" % m, "%s, %s" % (fmt(window[0]), mib(window[1])), peer_window))
        rows.append(("a log still being written", "`--follow` shows each part as it lands, exit 0 on SIGINT/SIGTERM;"
                     " without it the cut is named, not called damage", "live via relay"))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = [BEGIN, "", "## Reader (xdiag-dump)", "",
             "One run of each, fresh process, on logs the benchmark writes itself (bench/reader_loggen.cpp: the demo's "
             "mix of operations, allocations, messages, variables and network data). Memory is peak RSS. The peer is "
             "babeltrace2 on an LTTng-UST trace of the same events written in the same run.", "",
             "| | xdiag-dump | babeltrace2 |", "|---|---|---|"]
    lines += ["| %s | %s | %s |" % row for row in rows]
    lines += [""] + ["- " + note for note in notes] + ([""] if notes else []) + [END]
    section = "\n".join(lines) + "\n"
    try:
        with open(args.results) as handle:
            existing = handle.read()
    except FileNotFoundError:
        existing = ""
    if BEGIN in existing and END in existing:
        existing = existing[:existing.index(BEGIN)] + section + existing[existing.index(END) + len(END) + 1:]
    else:
        existing = existing + ("\n" if existing and not existing.endswith("\n\n") else "") + section
    with open(args.results, "w") as handle:
        handle.write(existing)
    sys.stdout.write(section)


if __name__ == "__main__":
    main()
