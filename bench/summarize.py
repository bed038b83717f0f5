#!/usr/bin/python3
"""Turns the result lines of bench/run.sh into a Markdown report.

    summarize.py RAW META OUT.md SWEEP.dat

RAW holds one line per run (key=value pairs from sftp-load, pipe-copy or
run.sh itself, tagged with case=, server= and pair=, the round); META holds key=value lines about the machine and
the run. Writes the report to OUT.md (and stdout) and the request-sweep
medians to SWEEP.dat for gnuplot.
"""

import statistics
import sys

SERVERS = ("marn", "openssh", "ges")
PEERS = ("openssh", "ges")
NAMES = {"marn": "marn-sftp", "openssh": "OpenSSH", "ges": "gesftpserver"}
GIB = 1 << 30
CHUNK = 32768  # the 32 KiB of one READ or WRITE, the unit of per-chunk counts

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


def round_ratios(runs, case, metric, peer):
    """metric(marn run) / metric(peer run), round by round."""
    pairs = {}
    for r in runs:
        if r["case"] == case and "pair" in r:
            pairs.setdefault(r["pair"], {})[r["server"]] = r
    return [metric(p["marn"]) / metric(p[peer]) for p in pairs.values()
            if "marn" in p and peer in p and metric(p[peer]) > 0]


def pair_ratios(runs, case, metric, peer="openssh"):
    """Median over rounds of metric(marn run) / metric(peer run)."""
    return median(round_ratios(runs, case, metric, peer))


def peer_ratios(runs, case, metric, spread=False):
    """The ratio cells of marn-sftp against each peer; with spread, the
    lowest and highest of the rounds follow in brackets."""
    cells = []
    for peer in PEERS:
        ratios = round_ratios(runs, case, metric, peer)
        cell = ratio_text(median(ratios))
        if spread and len(ratios) > 1:
            cell += f" ({min(ratios):.2f}–{max(ratios):.2f})"
        cells.append(cell)
    return cells


def names(suffix=""):
    return [NAMES[s] + suffix for s in SERVERS]


def ratio_heads(what=""):
    return [f"{what}marn/{NAMES[p]}" for p in PEERS]


def cpu_metric(kind, scale):
    if kind == "bytes":
        return lambda r: num(r, "server_cpu_s") / (num(r, "bytes") / GIB)
    return lambda r: num(r, "server_cpu_s") / num(r, "ops") * scale


def workload_table(runs, out):
    heads = (["workload", "unit"] + names() + ratio_heads() + names(" CPU")
             + ratio_heads("CPU ") + names(" peak RSS"))
    out.append("| " + " | ".join(heads) + " |")
    out.append("|---|---|" + "--:|" * (len(heads) - 2))
    for case, label, key, unit, (kind, scale, cpu_unit) in WORKLOADS:
        group = by_server(runs, case)
        if not any(group.values()):
            continue
        cpu = cpu_metric(kind, scale)
        values = {s: median([num(r, key) for r in group[s]]) for s in SERVERS}
        cpus = {s: median([cpu(r) for r in group[s]]) for s in SERVERS}
        rss = {s: max([num(r, "server_maxrss_kib") for r in group[s]], default=None) for s in SERVERS}
        out.append("| " + " | ".join(
            [label, unit] + [fmt(values[s]) for s in SERVERS]
            + peer_ratios(runs, case, lambda r: num(r, key))
            + [f"{fmt(cpus[s], 3)} {cpu_unit}" for s in SERVERS]
            + peer_ratios(runs, case, cpu)
            + [f"{fmt(rss[s] / 1024 if rss[s] else None, 1)} MiB" for s in SERVERS]) + " |")


def per_request_table(runs, out):
    heads = ["workload"] + names(" context switches") + names(" system calls")
    out.append("| " + " | ".join(heads) + " |")
    out.append("|---|" + "--:|" * (len(heads) - 1))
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


def mbps(run):
    return num(run, "bytes") / 1e6 / num(run, "seconds")


def pipe_table(runs, out):
    """The servers on bare pipes against a plain copy through a pipe."""
    out.append("| direction | pipe copy | pipe copy, CPU of the side a server takes | "
               + " | ".join(names()) + " | " + " | ".join(names(" CPU")) + " |")
    out.append("|---|--:|--:|" + "--:|" * (2 * len(SERVERS)))
    for direction, label, side in (("download", "download", "reads the file, writes the pipe"),
                                   ("upload", "upload", "reads the pipe, writes the file")):
        pipes = {r["pair"]: r for r in runs if r["case"] == "pipe-" + direction}
        if not pipes:
            continue
        copy_mbps = median([mbps(r) for r in pipes.values()])
        copy_cpu = median([num(r, "server_side_cpu_s") / (num(r, "bytes") / GIB)
                           for r in pipes.values()])
        cells = [label, f"{fmt(copy_mbps)} MB/s", f"{fmt(copy_cpu, 3)} s/GiB ({side})"]
        share, cost = [], []
        for s in SERVERS:
            rounds = [r for r in runs if r["case"] == direction and r["server"] == s]
            # Each server against the copy of the same round.
            pct = median([100 * mbps(r) / mbps(pipes[r["pair"]]) for r in rounds
                          if r["pair"] in pipes])
            cpu = median([num(r, "server_cpu_s") / (num(r, "bytes") / GIB) for r in rounds])
            multiple = median([num(r, "server_cpu_s") / (num(r, "bytes") / GIB)
                               / (num(pipes[r["pair"]], "server_side_cpu_s")
                                  / (num(pipes[r["pair"]], "bytes") / GIB))
                               for r in rounds if r["pair"] in pipes])
            share.append(f"{fmt(median([mbps(r) for r in rounds]))} MB/s "
                         f"({fmt(pct, 0)}%)" if pct is not None else "–")
            cost.append(f"{fmt(cpu, 3)} s/GiB ({ratio_text(multiple)})")
        out.append("| " + " | ".join(cells + share + cost) + " |")


def sshd_table(runs, out):
    sshd_runs = [r for r in runs if r["case"] in ("sshd-get", "sshd-put", "sshd-reput")]
    size = int(sshd_runs[0]["bytes"])
    out.append(f"| {size // (1 << 20)} MiB through sshd | " + " | ".join(names()) + " | "
               + " | ".join(ratio_heads()) + " |")
    out.append("|---|" + "--:|" * (len(SERVERS) + len(PEERS)))

    def per_gib(key):
        return lambda r: num(r, key) / (num(r, "bytes") / GIB)

    def per_chunk(key):
        return lambda r: num(r, key) / (num(r, "bytes") / CHUNK)

    connections = [r for r in runs if r["case"] == "sshd-connection"]
    fixed = median([num(r, "host_cpu_s") for r in connections]) or 0
    fixed_seconds = median([num(r, "seconds") for r in connections]) or 0

    def transfer_only(r):
        return (num(r, "host_cpu_s") - fixed) / (num(r, "bytes") / GIB)

    def transfer_mbps(r):
        return num(r, "bytes") / 1e6 / (num(r, "seconds") - fixed_seconds)

    rows = [("MB/s", mbps, None),
            ("MB/s less a connection's fixed time", transfer_mbps, None),
            ("server CPU, s/GiB", per_gib("server_cpu_s"), 3),
            ("sshd + server CPU, s/GiB", per_gib("host_cpu_s"), 3),
            ("sshd + server CPU less a connection's fixed cost, s/GiB", transfer_only, 3),
            ("system calls per 32 KiB", per_chunk("syscalls"), 2),
            ("context switches per 32 KiB", per_chunk("context_switches"), 2)]
    for direction in ("get", "put", "reput"):
        case = "sshd-" + direction
        if not any(r["case"] == case for r in runs):
            continue
        for label, metric, digits in rows:
            source = case
            if label.startswith("system calls"):
                if any(r["case"] == "sshd-syscalls-" + direction for r in runs):
                    source = "sshd-syscalls-" + direction  # strace, one run each
                elif not any("syscalls" in r for r in runs if r["case"] == case):
                    continue
            group = by_server(runs, source)
            values = {s: median([metric(r) for r in group[s]]) for s in SERVERS}
            if source == case:
                ratios = peer_ratios(runs, case, metric, spread=True)
            else:
                ratios = [ratio_text(values["marn"] / values[p]) if values["marn"] is not None
                          and values[p] else "–" for p in PEERS]
            out.append("| " + " | ".join([f"{direction}, {label}"]
                                         + [fmt(values[s], digits) for s in SERVERS]
                                         + ratios) + " |")


def memory_table(runs, out):
    group = by_server(runs, "memory")
    out.append("| | " + " | ".join(names()) + " | " + " | ".join(ratio_heads()) + " |")
    out.append("|---|" + "--:|" * (len(SERVERS) + len(PEERS)))
    for label, key in (("RSS plateau (median of the last half)", "plateau_kib"),
                       ("peak RSS (VmHWM)", "peak_kib")):
        values = {s: median([num(r, key) for r in group[s]]) for s in SERVERS}
        out.append("| " + " | ".join(
            [label] + [f"{fmt(values[s] / 1024, 2)} MiB" if values[s] else "–" for s in SERVERS]
            + [ratio_text(values["marn"] / values[p]) if values["marn"] and values[p] else "–"
               for p in PEERS]) + " |")
    out.append("| small files made, renamed, listed, removed | "
               + " | ".join(fmt(median([num(r, "small_files") for r in group[s]]), 0)
                            for s in SERVERS) + " | | |")
    out.append("| fio's crc32c verification | "
               + " | ".join("passed" if group[s] and all(r["fio_ok"] == "1" for r in group[s])
                            else "FAILED" if group[s] else "–" for s in SERVERS) + " | | |")


def client_table(runs, out):
    heads = ["transfer"] + names() + ratio_heads("speed ") + names(" CPU client+server")
    out.append("| " + " | ".join(heads) + " |")
    out.append("|---|" + "--:|" * (len(heads) - 1))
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
        cells += peer_ratios(runs, case, lambda r: num(r, "throughput_MiBps"))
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

    out = ["# marn-sftp, OpenSSH's sftp-server and gesftpserver, side by side", ""]
    out.append(f"- Machine: {meta.get('cpu', '?')}, {meta.get('cores', '?')} cores, "
               f"{meta.get('memory', '?')} memory, Linux {meta.get('kernel', '?')}; "
               f"benchmark pinned to CPUs: {meta.get('cpus', 'all')}")
    out.append(f"- Date: {meta.get('date', '?')}; load average at start: {meta.get('load', '?')}")
    out.append(f"- marn-sftp: {meta.get('marn', '?')}, Release; "
               f"OpenSSH sftp-server: {meta.get('openssh', '?')}; "
               f"gesftpserver: {meta.get('ges', '?')}; sshd: {meta.get('sshd', '?')}")
    pairs = meta.get('pairs', '?')
    out.append(f"- Mode: {meta.get('mode', '?')}: {pairs} alternating "
               f"round{'' if pairs == '1' else 's'} per workload (the servers take turns to "
               f"go first), transfers of {meta.get('size', '?')}, data in {meta.get('fs', '?')}")
    out.append("- On bare pipes, server CPU and peak RSS come from wait4() on the server "
               "process (all its threads); ratios are medians of the per-round ratios "
               "(above 1: marn-sftp is faster, or spends more).")
    out.append("")

    if any(r["case"] == case for r in runs for case, *_ in WORKLOADS):
        out.append("## Protocol-level workloads over bare pipes (sftp-load)")
        out.append("")
        workload_table(runs, out)
        out.append("")

    if any(r["case"].startswith("syscalls-") for r in runs):
        out.append("## Cost per request")
        out.append("")
        per_request_table(runs, out)
        out.append("")

    pipe = median([num(r, "throughput_MiBps") for r in runs if r["case"] == "pipe-download"])
    if any(r["case"].startswith("pipe-") for r in runs):
        out.append("## The pipe's limit")
        out.append("")
        out.append("`pipe-copy` moves the same bytes through a pipe in 32 KiB pieces with no "
                   "protocol, one thread on each side, in the same rounds as the transfers "
                   "above. Each server's figure is its median, with in brackets the median "
                   "over rounds of its share of that round's copy (throughput) and of its "
                   "CPU per GiB as a multiple of the CPU of the copy's side that a server "
                   "takes.")
        out.append("")
        pipe_table(runs, out)
        out.append("")

    if any(r["case"] in ("sshd-get", "sshd-put") for r in runs):
        out.append("## Through sshd: `sftp -s NAME`, aes128-gcm@openssh.com")
        out.append("")
        out.append("A private sshd on 127.0.0.1 with each server as a subsystem; OpenSSH's "
                   "client gets and puts the file in batch mode. MB/s over the whole sftp "
                   "command (connection set-up included). Server CPU, system calls and "
                   "context switches: `perf stat` around the server (all its threads). sshd + "
                   "server CPU: the rise of the listening sshd's cutime + cstime over the "
                   "transfer, i.e. every process of the connection on the server side. "
                   "OpenSSH's client asks OpenSSH's server for 255 KiB a READ (it offers "
                   "limits@openssh.com), the others for 32 KiB. Ratios: the median "
                   "of the rounds, with the lowest and highest in brackets.")
        connections = [r for r in runs if r["case"] == "sshd-connection"]
        if connections:
            out.append(f"A connection that runs no server (sshd, the shell and perf around "
                       f"`true`) takes {fmt(median([num(r, 'seconds') for r in connections]), 3)} s "
                       f"and costs {fmt(median([num(r, 'host_cpu_s') for r in connections]), 3)} s "
                       f"of that CPU, in every server's figures alike; two rows give the speed "
                       f"and the CPU less it.")
        if meta.get("sshd_syscalls_from") == "strace":
            out.append("perf could not count raw_syscalls:sys_enter here: the system calls "
                       "come from one more transfer per server under `strace -f -c`.")
        out.append("")
        sshd_table(runs, out)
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
        out.append("| | " + " | ".join(names() + ratio_heads()) + " |")
        out.append("|---|" + "--:|" * (len(SERVERS) + len(PEERS)))
        values = {s: median([num(r, "throughput_MiBps") for r in group[s]]) for s in SERVERS}
        out.append("| " + " | ".join(["MiB/s, 64 in flight"] + [fmt(values[s]) for s in SERVERS]
                                     + peer_ratios(runs, "slowfs",
                                                   lambda r: num(r, "throughput_MiBps"))) + " |")
        out.append("")

    sweep = [r for r in runs if r["case"] == "sweep"]
    if sweep:
        size = int(sweep[0]["bytes"])
        out.append(f"## Download throughput against requests in flight ({size // (1 << 20)} MiB "
                   f"per run, median of {meta.get('sweep_runs', '?')})")
        out.append("")
        out.append("![download throughput against requests in flight](throughput.png)")
        out.append("")
        out.append("| in flight | " + " | ".join(names(" MiB/s") + ratio_heads()) + " |")
        out.append("|--:|" + "--:|" * (len(SERVERS) + len(PEERS)))
        lines = []
        for n in sorted({int(r["inflight"]) for r in sweep}):
            values = {s: median([num(r, "throughput_MiBps") for r in sweep
                                 if r["server"] == s and int(r["inflight"]) == n]) for s in SERVERS}
            ratios = [ratio_text(values["marn"] / values[p] if values["marn"] and values[p]
                                 else None) for p in PEERS]
            out.append("| " + " | ".join([str(n)] + [fmt(values[s]) for s in SERVERS] + ratios)
                       + " |")
            lines.append(f"{n} " + " ".join(f"{values[s] or 0:.2f}" for s in SERVERS)
                         + f" {pipe or 0:.2f}")
        with open(sweep_path, "w") as f:
            f.write("# inflight marn_MiBps openssh_MiBps ges_MiBps pipe_MiBps\n"
                    + "\n".join(lines) + "\n")
        out.append("")

    if any(r["case"] == "memory" for r in runs):
        seconds = next(int(r["seconds"]) for r in runs if r["case"] == "memory")
        out.append(f"## Memory under sustained load: sshfs, {seconds // 60} min "
                   f"{seconds % 60} s")
        out.append("")
        out.append("sshfs mounts each server directly (its ssh_command starts the server; "
                   "direct_io); on each mount four fio jobs of random 4 KiB reads and writes "
                   "over 16 MiB files of their own, crc32c-verified, and a loop that makes, "
                   "renames, lists and removes small files. The three servers run at once, "
                   "each with its own mount and load; VmRSS sampled every 3 s.")
        out.append("")
        memory_table(runs, out)
        out.append("")

    text = "\n".join(out)
    with open(out_path, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
