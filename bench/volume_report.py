#!/usr/bin/env python3
"""The report section of a shared file system part of bench/run.sh.

    volume_report.py RAW gluster|ceph

Reads the result lines tagged case=<part>-<workload> from RAW and prints a
Markdown section: medians per server, the ratios of marn-sftp to each peer
(median of the per-round ratios, with their range), server CPU per unit,
and the cores the storage's own processes kept busy meanwhile.
"""
import statistics
import sys

# case -> label, value key, unit, CPU per unit (kind, factor, unit)
CASES = [
    ("download", "download, 64 in flight", "throughput_MiBps", "MiB/s", ("bytes", 1, "s/GiB")),
    ("upload", "upload, 64 in flight", "throughput_MiBps", "MiB/s", ("bytes", 1, "s/GiB")),
    ("stat", "STAT, 32 in flight", "ops_per_s", "STAT/s", ("ops", 1e6, "µs/STAT")),
    ("readdir", "list 10,000 entries", "ops_per_s", "listings/s", ("ops", 1e3, "ms/listing")),
    ("smallfiles", "small files, 16 at once", "ops_per_s", "files/s", ("ops", 1e6, "µs/file")),
    ("smallfiles1", "small files, one request at a time", "ops_per_s", "files/s",
     ("ops", 1e6, "µs/file")),
]
PEERS = [("openssh", "OpenSSH"), ("ges", "gesftpserver")]
SERVERS = ("marn", "openssh", "ges")

PARTS = {
    "gluster": {
        "title": "On a GlusterFS volume (replica 2, two bricks on this machine, FUSE)",
        "cores": "Gluster cores",
        "cpu_key": "gluster_cpu_s",
        "daemons": [],
        "note": "Gluster cores is the CPU time of glusterd, the two bricks, the self-heal "
                "daemon and the FUSE client over the run's wall time, the part of the "
                "machine the storage itself keeps busy.",
    },
    "ceph": {
        "title": "On CephFS (one monitor, three OSDs, one MDS on this machine, pools of "
                 "size 2, ceph-fuse)",
        "cores": "Ceph cores",
        "cpu_key": "ceph_cpu_s",
        "daemons": ["mon", "mgr", "osd", "mds", "fuse"],
        "note": "Ceph cores is the CPU time of the monitor, the manager, the three OSDs, "
                "the MDS and ceph-fuse over the run's wall time, the part of the machine "
                "the storage itself keeps busy; the last column splits the Ceph CPU of "
                "marn-sftp's runs by daemon, per unit of the workload.",
    },
}


def main():
    raw, part = sys.argv[1], sys.argv[2]
    conf = PARTS[part]
    runs = []
    with open(raw) as f:
        for line in f:
            fields = dict(p.split("=", 1) for p in line.split() if "=" in p)
            if fields.get("case", "").startswith(part + "-"):
                runs.append(fields)

    def cpu_per_unit(run, kind, factor, key="server_cpu_s"):
        cpu = float(run[key])
        if kind == "bytes":
            return cpu / (float(run["bytes"]) / (1 << 30))
        return cpu / float(run["ops"]) * factor

    def fmt(v):
        if v is None:
            return "–"
        return f"{v:,.0f}" if abs(v) >= 100 else f"{v:,.1f}" if abs(v) >= 10 else f"{v:,.2f}"

    def value_of(run, key):
        # ops_per_s is printed to one decimal, too coarse for listings.
        if key == "ops_per_s" and float(run.get("seconds", 0)) > 0:
            return float(run["ops"]) / float(run["seconds"])
        return float(run[key])

    def ok(run):
        return "failed" not in run

    def med(values):
        return statistics.median(values) if values else None

    def ratios(case, peer, metric):
        pairs = {}
        for r in filter(ok, runs):
            if r["case"] == f"{part}-{case}":
                pairs.setdefault(r["pair"], {})[r["server"]] = r
        return [metric(p["marn"]) / metric(p[peer]) for p in pairs.values()
                if "marn" in p and peer in p and metric(p[peer]) > 0]

    def rtext(values, spread=False):
        if not values:
            return "–"
        text = f"{med(values):.2f}×"
        if spread and len(values) > 1:
            text += f" ({min(values):.2f}–{max(values):.2f})"
        return text

    daemons = conf["daemons"]
    print(f"## {conf['title']}\n")
    header = ("| workload | marn-sftp | OpenSSH | gesftpserver | marn/OpenSSH | marn/ges "
              f"| server CPU marn / OpenSSH / ges | CPU marn/OpenSSH | {conf['cores']} |")
    rule = "|---|--:|--:|--:|--:|--:|--:|--:|--:|"
    if daemons:
        header += f" Ceph CPU of marn's runs, {' / '.join(daemons)} |"
        rule += "--:|"
    print(header)
    print(rule)
    failed = {}
    for case, label, key, unit, (kind, factor, cpu_unit) in CASES:
        mine = [r for r in runs if r["case"] == f"{part}-{case}"]
        if not mine:
            continue
        for r in mine:
            if not ok(r):
                failed.setdefault(r["server"], []).append(case)
        mine = list(filter(ok, mine))
        value = {s: med([value_of(r, key) for r in mine if r["server"] == s]) for s in SERVERS}
        cpu = {s: med([cpu_per_unit(r, kind, factor) for r in mine if r["server"] == s])
               for s in SERVERS}
        cores = med([float(r[conf["cpu_key"]]) / float(r["seconds"]) for r in mine
                     if float(r["seconds"]) > 0])
        speed = [ratios(case, p, lambda r: value_of(r, key)) for p, _ in PEERS]
        cpu_ratio = ratios(case, "openssh", lambda r: cpu_per_unit(r, kind, factor))
        row = (f"| {label} ({unit}) | {fmt(value['marn'])} | {fmt(value['openssh'])} "
               f"| {fmt(value['ges'])} | {rtext(speed[0], True)} | {rtext(speed[1], True)} "
               f"| {' / '.join(fmt(cpu[s]) for s in SERVERS)} {cpu_unit} "
               f"| {rtext(cpu_ratio)} | {fmt(cores)} |")
        if daemons:
            marn_runs = [r for r in mine if r["server"] == "marn"]
            split = [med([cpu_per_unit(r, kind, factor, f"ceph_{d}_cpu_s") for r in marn_runs
                          if f"ceph_{d}_cpu_s" in r]) for d in daemons]
            row += f" {' / '.join(fmt(v) for v in split)} {cpu_unit} |"
        print(row)
    n = max((int(r["pair"]) for r in runs), default=0)
    print(f"\nMedians of {n} rounds per workload; each round runs the three servers in a "
          "rotating order; the ratios' range over the rounds is in brackets. Server CPU is "
          "the server's own (user + system); " + conf["note"])
    names = {"marn": "marn-sftp", "openssh": "OpenSSH's sftp-server", "ges": "gesftpserver"}
    for server, cases in failed.items():
        print(f"\n{names[server]}: sftp-load refused {len(cases)} run(s) "
              f"({', '.join(sorted(set(cases)))}); see the log for the reply it refused. "
              "A '–' is a figure with no run behind it.")


if __name__ == "__main__":
    main()
