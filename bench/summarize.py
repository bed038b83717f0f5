#!/usr/bin/python3
"""Turns the result lines of bench/run.sh into a Markdown report.

    summarize.py RAW META OUT.md SWEEP.dat

RAW holds one sftp-load line per run (key=value pairs, tagged by run.sh with
case=, server= and pair=); META holds key=value lines about the machine and
the run. Writes the report to OUT.md (and stdout) and the request-sweep
medians to SWEEP.dat for gnuplot.
"""

import statistics
import sys

SERVERS = ("marn", "openssh")
GIB = 1 << 30

# case -> (label, value key, value unit, cpu unit, cpu divisor kind)
#   cpu kind "bytes": server CPU seconds per GiB moved;
#   cpu kind "ops":   server CPU per unit, scaled by the factor given.
WORKLOADS = [
    ("download", "download, 64 in flight", "throughput_MiBps", "MiB/s", ("bytes", 1, "s/GiB")),
    ("upload", "upload, 64 in flight", "throughput_MiBps", "MiB/s", ("bytes", 1, "s/GiB")),
    ("stat", "STAT, 32 in flight", "ops_per_s", "STAT/s", ("ops", 1e6, "µs/STAT")),
    ("realpath", "REALPATH, 32 in flight", "ops_per_s", "REALPATH/s", ("ops", 1e6, "µs/REALPATH")),
    ("readdir", "list 10,000 entries, 1 in flight", "ops_per_s", "listings/s", ("ops", 1e3, "ms/listing")),
    ("smallfiles", "small files, 16 at once", "ops_per_s", "files/s", ("ops", 1e6, "µs/file")),
    ("smallfiles1", "small files, one request at a time", "ops_per_s", "files/s",
     ("ops", 1e6, "µs/file")),
    ("connections", "100 connections at once, small files one request at a time (RSS: "
     "all servers together)", "ops_per_s", "files/s", ("ops", 1e6, "µs/file")),
]

# Workloads whose requests are counted: context switches from the paired
# runs, system calls from one run under strace.
PER_REQUEST = [("download", "download"), ("upload", "upload"), ("stat", "STAT")]


def parse(path):
    runs = []
    with open(path) as f:
        for line in f:
            fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
            if "case" in fields:
                runs.append(fields)
    return runs


def num(run, key):
    return float(run[key])


def median(values):
    return statistics.median(values) if values else None


def fmt(value, digits=None):
    if value is None:
        return "–"
    if digits is None:
        digits = 0 if abs(value) >= 100 else 1 if abs(value) >= 10 else 2
    return f"{value:,.{digits}f}"


def ratio_text(value):
    return "–" if value is None else f"{value:.2f}×"


def by_server(runs, case):
    return {s: [r for r in runs if r["case"] == case and r["server"] == s] for s in SERVERS}


def pair_ratios(runs, case, metric):
    """Median over pairs of metric(marn run) / metric(openssh run)."""
    pairs = {}
    for r in runs:
        if r["case"] == case and "pair" in r:
            pairs.setdefault(r["pair"], {})[r["server"]] = r
    ratios = [metric(p["marn"]) / metric(p["openssh"]) for p in pairs.values()
              if len(p) == 2 and metric(p["openssh"]) > 0]
    return median(ratios)


def cpu_metric(kind, scale):
    if kind == "bytes":
        return lambda r: num(r, "server_cpu_s") / (num(r, "bytes") / GIB)
    return lambda r: num(r, "server_cpu_s") / num(r, "ops") * scale


def workload_table(runs, out):
    out.append("| workload | unit | marn-sftp | OpenSSH | marn/OpenSSH | server CPU marn-sftp "
               "| server CPU OpenSSH | CPU marn/OpenSSH | peak RSS marn-sftp | peak RSS OpenSSH |")
    out.append("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for case, label, key, unit, (kind, scale, cpu_unit) in WORKLOADS:
        group = by_server(runs, case)
        if not any(group.values()):
            continue
        cpu = cpu_metric(kind, scale)
        values = {s: median([num(r, key) for r in group[s]]) for s in SERVERS}
        cpus = {s: median([cpu(r) for r in group[s]]) for s in SERVERS}
        rss = {s: max([num(r, "server_maxrss_kib") for r in group[s]], default=None) for s in SERVERS}
        out.append("| " + " | ".join([
            label, unit, fmt(values["marn"]), fmt(values["openssh"]),
            ratio_text(pair_ratios(runs, case, lambda r: num(r, key))),
            f"{fmt(cpus['marn'], 3)} {cpu_unit}", f"{fmt(cpus['openssh'], 3)} {cpu_unit}",
            ratio_text(pair_ratios(runs, case, cpu)),
            f"{fmt(rss['marn'] / 1024 if rss['marn'] else None, 1)} MiB",
            f"{fmt(rss['openssh'] / 1024 if rss['openssh'] else None, 1)} MiB",
        ]) + " |")


def per_request_table(runs, out):
    out.append("| workload | context switches per request marn-sftp | OpenSSH "
               "| system calls per request marn-sftp | OpenSSH |")
    out.append("|---|--:|--:|--:|--:|")
    for case, label in PER_REQUEST:
        group = by_server(runs, case)
        cells = [label]
        for s in SERVERS:
            cells.append(fmt(median([num(r, "context_switches") / num(r, "requests")
                                     for r in group[s] if "context_switches" in r]), 2))
        counted = by_server(runs, "syscalls-" + case)
        for s in SERVERS:
            cells.append(fmt(median([num(r, "syscalls") / num(r, "requests")
                                     for r in counted[s] if r.get("syscalls")]), 2))
        out.append("| " + " | ".join(cells) + " |")


def client_table(runs, out):
    out.append("| transfer | marn-sftp | OpenSSH | marn/OpenSSH (speed) "
               "| CPU client+server marn-sftp | CPU client+server OpenSSH |")
    out.append("|---|--:|--:|--:|--:|--:|")
    for case, label in (("client-get", "get"), ("client-put", "put")):
        group = by_server(runs, case)
        if not any(group.values()):
            continue
        size = int(next(r for rs in group.values() for r in rs)["bytes"])
        cells = [f"`{label}` {size // (1 << 20)} MiB"]
        for s in SERVERS:
            secs = median([num(r, "seconds") for r in group[s]])
            mibs = median([num(r, "throughput_MiBps") for r in group[s]])
            cells.append(f"{fmt(secs, 2)} s ({fmt(mibs)} MiB/s)")
        cells.append(ratio_text(pair_ratios(runs, case, lambda r: num(r, "throughput_MiBps"))))
        for s in SERVERS:
            cells.append(f"{fmt(median([num(r, 'child_cpu_s') for r in group[s]]), 2)} s")
        out.append("| " + " | ".join(cells) + " |")


def main():
    raw, meta_path, out_path, sweep_path = sys.argv[1:5]
    runs = parse(raw)
    meta = {}
    with open(meta_path) as f:
        for line in f:
            if "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                meta[key] = value

    out = ["# marn-sftp and OpenSSH sftp-server, side by side", ""]
    out.append(f"- Machine: {meta.get('cpu', '?')}, {meta.get('cores', '?')} cores, "
               f"{meta.get('memory', '?')} memory, Linux {meta.get('kernel', '?')}")
    out.append(f"- Date: {meta.get('date', '?')}; load average at start: {meta.get('load', '?')}")
    out.append(f"- marn-sftp: {meta.get('marn', '?')}, Release; "
               f"OpenSSH sftp-server: {meta.get('openssh', '?')}")
    pairs = meta.get('pairs', '?')
    out.append(f"- Mode: {meta.get('mode', '?')}: {pairs} alternating "
               f"pair{'' if pairs == '1' else 's'} per workload, transfers of {meta.get('size', '?')}, data in {meta.get('fs', '?')}")
    out.append("- Server CPU and peak RSS come from wait4() on the server process (all its "
               "threads); ratios are medians of the per-pair ratios.")
    out.append("")

    out.append("## Protocol-level workloads (sftp-load)")
    out.append("")
    workload_table(runs, out)
    out.append("")

    if any(r["case"].startswith("syscalls-") for r in runs):
        out.append("## Cost per request")
        out.append("")
        per_request_table(runs, out)
        out.append("")

    pipe = median([num(r, "throughput_MiBps") for r in runs if r["case"] == "pipe"])
    if pipe:
        out.append("## Ceiling: a pipe")
        out.append("")
        out.append(f"Copying the file through a pipe in 32 KiB pieces (one thread reads the "
                   f"file and writes the pipe, another drains it) moves **{fmt(pipe)} MiB/s** "
                   f"(median): no server on stdin/stdout can download faster here.")
        group = by_server(runs, "download")
        parts = []
        for s, name in (("marn", "marn-sftp"), ("openssh", "OpenSSH")):
            value = median([num(r, "throughput_MiBps") for r in group[s]])
            if value:
                parts.append(f"{name} {100 * value / pipe:.0f}%")
        if parts:
            out.append(f"Download at 64 in flight reaches {', '.join(parts)} of it.")
        out.append("")

    if any(r["case"].startswith("client-") for r in runs):
        out.append("## The OpenSSH client: `sftp -B 32768 -D <server>`")
        out.append("")
        client_table(runs, out)
        out.append("")

    group = by_server(runs, "slowfs")
    if any(group.values()):
        size = int(next(r for rs in group.values() for r in rs)["bytes"])
        out.append(f"## Slow file system: download of {size // (1 << 20)} MiB through "
                   f"slowfs.py ({meta.get('slow_delay_ms', '?')} ms per read, direct_io)")
        out.append("")
        out.append("| | marn-sftp | OpenSSH | marn/OpenSSH |")
        out.append("|---|--:|--:|--:|")
        values = {s: median([num(r, "throughput_MiBps") for r in group[s]]) for s in SERVERS}
        out.append(f"| MiB/s, 64 in flight | {fmt(values['marn'])} | {fmt(values['openssh'])} | "
                   f"{ratio_text(pair_ratios(runs, 'slowfs', lambda r: num(r, 'throughput_MiBps')))} |")
        out.append("")

    sweep = [r for r in runs if r["case"] == "sweep"]
    if sweep:
        size = int(sweep[0]["bytes"])
        out.append(f"## Download throughput against requests in flight ({size // (1 << 20)} MiB "
                   f"per run, median of {meta.get('sweep_runs', '?')})")
        out.append("")
        out.append("![download throughput against requests in flight](throughput.png)")
        out.append("")
        out.append("| in flight | marn-sftp MiB/s | OpenSSH MiB/s | marn/OpenSSH |")
        out.append("|--:|--:|--:|--:|")
        lines = []
        for n in sorted({int(r["inflight"]) for r in sweep}):
            values = {s: median([num(r, "throughput_MiBps") for r in sweep
                                 if r["server"] == s and int(r["inflight"]) == n]) for s in SERVERS}
            ratio = (values["marn"] / values["openssh"]
                     if values["marn"] and values["openssh"] else None)
            out.append(f"| {n} | {fmt(values['marn'])} | {fmt(values['openssh'])} | "
                       f"{ratio_text(ratio)} |")
            lines.append(f"{n} {values['marn'] or 0:.2f} {values['openssh'] or 0:.2f} "
                         f"{pipe or 0:.2f}")
        with open(sweep_path, "w") as f:
            f.write("# inflight marn_MiBps openssh_MiBps pipe_MiBps\n" + "\n".join(lines) + "\n")
        out.append("")

    text = "\n".join(out)
    with open(out_path, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
