#!/usr/bin/env bash
# Benchmarks marn-sftp against OpenSSH's sftp-server, side by side.
#
#   bench/run.sh            full run (5-10 minutes on 2 cores): 1 GiB
#                           transfers, 5 alternating pairs per workload, 3 pairs
#                           of the OpenSSH client, a 64 MiB slow-FS download,
#                           a 256 MiB download per point of the in-flight sweep
#                           (median of 3)
#   bench/run.sh --quick    smoke run (a minute or two): 128 MiB transfers,
#                           1 pair of everything, short loops, 16 MiB slow-FS
#                           download, 64 MiB sweep points
#
# Other options (they override what --quick sets, in any order):
#   --pairs N         alternating pairs per workload (also of the client and
#                     slow-FS runs)
#   --size SIZE       transfer size (suffix K, M, G)
#   --workdir DIR     where the data goes (default: /dev/shm when it has room,
#                     else $TMPDIR or /tmp); a fresh directory is made inside
#   --slow-delay-ms N delay of the slow file system per read (default 2)
#   --skip-client --skip-slowfs --skip-sweep   leave a part out
#   --skip-gluster    leave out the part on a GlusterFS volume (bench/gluster.sh;
#                     it needs root, and is left out without it)
#
# It installs what is missing (apt-get), builds marn-sftp and sftp-load in
# Release in build-bench/, makes the data (a file of random bytes, a directory
# of 10,000 entries), warms the page cache and runs every workload with
# marn-sftp and /usr/lib/openssh/sftp-server in turn (which one goes first
# alternates from pair to pair). It prints a Markdown report and writes it to
# bench/results/latest.md, with the raw result lines in bench/results/raw.txt
# and the in-flight sweep plotted in bench/results/throughput.png. The data,
# the mount and every process it started go away on exit.
set -euo pipefail

bench_dir="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$bench_dir/.." && pwd)"

mode=full
pairs=5
size=1G
client_pairs=3
stat_seconds=3
readdir_count=20
smallfiles_count=5000
smallfiles1_count=2000
connections=100
connection_files=100
slow_size=64M
slow_pairs=3
slow_delay_ms=2
sweep_size=256M
sweep_runs=3
workdir_parent=""
skip_client=0
skip_slowfs=0
skip_sweep=0
skip_gluster=0

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

args=("$@")
for arg in "${args[@]}"; do
  if [ "$arg" = --quick ]; then
    mode=quick
    pairs=1
    size=128M
    client_pairs=1
    stat_seconds=1
    readdir_count=3
    smallfiles_count=1000
    smallfiles1_count=500
    connection_files=20
    slow_size=16M
    slow_pairs=1
    sweep_size=64M
    sweep_runs=1
  fi
done
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) ;;
    --pairs) pairs="$2"; client_pairs="$2"; slow_pairs="$2"; shift ;;
    --size) size="$2"; shift ;;
    --workdir) workdir_parent="$2"; shift ;;
    --slow-delay-ms) slow_delay_ms="$2"; shift ;;
    --skip-client) skip_client=1 ;;
    --skip-slowfs) skip_slowfs=1 ;;
    --skip-sweep) skip_sweep=1 ;;
    --skip-gluster) skip_gluster=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

log() { echo "bench: $*" >&2; }

# --- Packages -------------------------------------------------------------
packages=(openssh-sftp-server openssh-client python3-fusepy fuse3 strace cmake ninja-build g++ libseccomp-dev)
# Any gnuplot will do.
command -v gnuplot >/dev/null || packages+=(gnuplot-nox)
"$repo/scripts/install-packages.sh" "${packages[@]}" >&2

# --- Build ----------------------------------------------------------------
build_dir="$repo/build-bench"
log "building in $build_dir"
cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_BUILD_TESTS=OFF >/dev/null
ninja -C "$build_dir" -j2 marn-sftp sftp-load >&2
load="$build_dir/bench/sftp-load"
marn="$build_dir/marn-sftp"
openssh=/usr/lib/openssh/sftp-server
[ -x "$openssh" ] || { echo "run.sh: $openssh is missing" >&2; exit 1; }

# --- Work directory and cleanup ---------------------------------------------
to_bytes() {
  local n="${1%[KMGkmg]}" unit="${1: -1}"
  case "$unit" in
    K|k) echo $((n << 10)) ;; M|m) echo $((n << 20)) ;; G|g) echo $((n << 30)) ;; *) echo "$1" ;;
  esac
}
need_bytes=$(($(to_bytes "$size") * 3 + (256 << 20)))
if [ -z "$workdir_parent" ]; then
  workdir_parent="${TMPDIR:-/tmp}"
  if [ -d /dev/shm ] && [ -w /dev/shm ] &&
     [ "$(($(df --output=avail -B1 /dev/shm | tail -1)))" -gt "$need_bytes" ]; then
    workdir_parent=/dev/shm
  fi
fi
work="$(mktemp -d "$workdir_parent/marn-bench.XXXXXX")"
slowfs_pid=""
mnt="$work/slow-mnt"

cleanup() {
  set +e
  if mountpoint -q "$mnt" 2>/dev/null; then
    fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
  fi
  if [ -n "$slowfs_pid" ] && kill -0 "$slowfs_pid" 2>/dev/null; then
    kill "$slowfs_pid" 2>/dev/null
    wait "$slowfs_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

results="$bench_dir/results"
mkdir -p "$results"
raw="$results/raw.txt"
: >"$raw"

# --- Data -------------------------------------------------------------------
log "making data in $work (${size} file, 10,000-entry directory)"
big="$work/data/big.bin"
mkdir -p "$work/data/tree" "$work/up" "$work/small" "$work/client" "$work/slow-src" "$mnt"
head -c "$(to_bytes "$size")" /dev/urandom >"$big"
(cd "$work/data/tree" && seq -f "entry-%05g" 0 9999 | xargs touch)
head -c "$(to_bytes "$slow_size")" "$big" >"$work/slow-src/slow.bin"
cat "$big" >/dev/null  # into the page cache (a no-op on tmpfs)

# --- Runs -------------------------------------------------------------------
load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
server_path() { if [ "$1" = marn ]; then echo "$marn"; else echo "$openssh"; fi; }

# measure CASE SERVER PAIR sftp-load-options...: one run, its line kept in raw.
measure() {
  local case="$1" server="$2" pair="$3"
  shift 3
  local line
  line="$("$load" "$@" --home "$work" --tag "case=$case" --tag "server=$server" \
    --tag "pair=$pair" -- "$(server_path "$server")")"
  echo "$line" >>"$raw"
  log "$case $server pair $pair: $(tr ' ' '\n' <<<"$line" |
    grep -E '^(throughput_MiBps|ops_per_s|server_cpu_s)=' | tr '\n' ' ')"
}

# Servers in the order of pair $1: marn first in odd pairs.
order() { if (($1 % 2)); then echo marn openssh; else echo openssh marn; fi; }

workload_args() {
  case "$1" in
    download) echo --workload download --file "$big" ;;
    upload) echo --workload upload --file "$work/up/upload.bin" --bytes "$size" ;;
    stat) echo --workload stat --file "$big" --seconds "$stat_seconds" ;;
    realpath) echo --workload realpath --file "$work/data/./tree/../big.bin" --seconds "$stat_seconds" ;;
    readdir) echo --workload readdir --dir "$work/data/tree" --count "$readdir_count" ;;
    smallfiles) echo --workload smallfiles --dir "$work/small" --count "$smallfiles_count" ;;
    smallfiles1)
      echo --workload smallfiles --dir "$work/small" --count "$smallfiles1_count" --inflight 1 ;;
  esac
}

for case in download upload stat realpath readdir smallfiles smallfiles1; do
  for ((pair = 1; pair <= pairs; pair++)); do
    for server in $(order "$pair"); do
      # shellcheck disable=SC2046 # the paths hold no spaces (mktemp names)
      measure "$case" "$server" "$pair" $(workload_args "$case")
      rm -f "$work/up/upload.bin"
    done
  done
done

# Many connections at once, as on a shared host: $connections servers, each
# doing small files one request at a time. One line sums them: files and
# requests, server CPU, peak RSS of all the servers together, context
# switches; the time is the wall time until the last one is done.
measure_connections() {
  local server="$1" pair="$2" dir="$work/connections" start end i
  local pids=()
  rm -rf "$dir"
  mkdir -p "$dir"
  start="$(date +%s.%N)"
  for ((i = 0; i < connections; i++)); do
    mkdir "$dir/$i"
    "$load" --workload smallfiles --dir "$dir/$i" --count "$connection_files" --inflight 1 \
      --home "$work" -- "$(server_path "$server")" >"$dir/$i.out" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  end="$(date +%s.%N)"
  cat "$dir"/*.out | awk -v start="$start" -v end="$end" -v n="$connections" \
    -v tags="case=connections server=$server pair=$pair" '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); sum[kv[1]] += kv[2] } }
    END {
      seconds = end - start
      printf "workload=smallfiles connections=%d inflight=1 bytes=%d ops=%d requests=%d", n, sum["bytes"], sum["ops"], sum["requests"]
      printf " seconds=%.6f throughput_MiBps=%.2f ops_per_s=%.1f", seconds, sum["bytes"] / 1048576 / seconds, sum["ops"] / seconds
      printf " server_cpu_s=%.4f server_maxrss_kib=%d context_switches=%d %s\n", sum["server_cpu_s"], sum["server_maxrss_kib"], sum["context_switches"], tags
    }' >>"$raw"
  rm -rf "$dir"
  log "$connections connections $server pair $pair: $(tail -1 "$raw" | tr ' ' '\n' |
    grep -E '^(ops_per_s|server_cpu_s|server_maxrss_kib)=' | tr '\n' ' ')"
}
for ((pair = 1; pair <= pairs; pair++)); do
  for server in $(order "$pair"); do measure_connections "$server" "$pair"; done
done

# System calls per request: one more run of download, upload and STAT per
# server under strace -f -c, which counts every call of every thread. (Run
# under strace, a server is slower, and reads of requests may gather a
# little more each; the counts, not the times, are kept.)
strace_server="$work/strace-server.sh"
printf '#!/bin/sh\nexec strace -f -c -o "$STRACE_COUNTS" "$@"\n' >"$strace_server"
chmod +x "$strace_server"
for case in download upload stat; do
  for server in marn openssh; do
    counts="$work/strace-$case-$server.txt"
    # shellcheck disable=SC2046 # the paths hold no spaces (mktemp names)
    line="$(STRACE_COUNTS="$counts" "$load" $(workload_args "$case") --home "$work" \
      -- "$strace_server" "$(server_path "$server")")"
    rm -f "$work/up/upload.bin"
    calls="$(awk '$NF == "total" { print $4 }' "$counts")"
    requests="$(tr ' ' '\n' <<<"$line" | sed -n 's/^requests=//p')"
    echo "case=syscalls-$case server=$server syscalls=$calls requests=$requests" >>"$raw"
    log "system calls, $case, $server: $calls for $requests requests"
  done
done

log "pipe reference"
for ((pair = 1; pair <= pairs; pair++)); do
  "$load" --workload pipe --file "$big" --tag case=pipe --tag server=none --tag "pair=$pair" >>"$raw"
done

if ((!skip_client)); then
  printf 'get %s %s\n' "$big" "$work/client/got.bin" >"$work/client/get.batch"
  printf 'put %s %s\n' "$big" "$work/client/put.bin" >"$work/client/put.batch"
  for ((pair = 1; pair <= client_pairs; pair++)); do
    for server in $(order "$pair"); do
      for direction in get put; do
        line="$("$load" --workload command --bytes "$size" --home "$work" \
          --tag "case=client-$direction" --tag "server=$server" --tag "pair=$pair" -- \
          sftp -q -B 32768 -D "$(server_path "$server")" -b "$work/client/$direction.batch")"
        copy="$work/client/got.bin"
        [ "$direction" = put ] && copy="$work/client/put.bin"
        cmp -s "$big" "$copy" || { echo "run.sh: sftp $direction with $server gave a different file" >&2; exit 1; }
        rm -f "$copy"
        echo "$line" >>"$raw"
        log "sftp $direction $server pair $pair: $(tr ' ' '\n' <<<"$line" | grep -E '^(seconds|throughput_MiBps)=' | tr '\n' ' ')"
      done
    done
  done
fi

if ((!skip_slowfs)); then
  log "slow file system (${slow_delay_ms} ms per read, $slow_size)"
  /usr/bin/python3 "$bench_dir/slowfs.py" --delay-ms "$slow_delay_ms" "$work/slow-src" "$mnt" \
    >"$work/slowfs.log" 2>&1 &
  slowfs_pid=$!
  for _ in $(seq 100); do mountpoint -q "$mnt" && break; sleep 0.1; done
  if mountpoint -q "$mnt"; then
    for ((pair = 1; pair <= slow_pairs; pair++)); do
      for server in $(order "$pair"); do
        measure slowfs "$server" "$pair" --workload download --file "$mnt/slow.bin"
      done
    done
    fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt"
    wait "$slowfs_pid" 2>/dev/null || true
  else
    log "could not mount the slow file system; skipped ($(tail -1 "$work/slowfs.log"))"
    kill "$slowfs_pid" 2>/dev/null || true
  fi
  slowfs_pid=""
fi

if ((!skip_sweep)); then
  for inflight in 1 2 4 8 16 32 64 128; do
    for ((run = 1; run <= sweep_runs; run++)); do
      for server in $(order "$run"); do
        measure sweep "$server" "$inflight.$run" --workload download --file "$big" \
          --bytes "$sweep_size" --inflight "$inflight"
      done
    done
  done
fi

# --- On a GlusterFS volume --------------------------------------------------
# The workloads again, served from a replicated volume mounted with FUSE,
# against OpenSSH's sftp-server and gesftpserver (bench/gluster.sh).
if ((!skip_gluster)); then
  if [ "$(id -u)" -ne 0 ]; then
    log "GlusterFS volume part skipped: it needs root"
  else
    # shellcheck source=SCRIPTDIR/gluster.sh
    source "$bench_dir/gluster.sh"
    gluster_bench || log "GlusterFS volume part failed (see above)"
  fi
fi

# --- Report -----------------------------------------------------------------
meta="$work/meta.txt"
{
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "cores=$(nproc)"
  echo "memory=$(free -h | awk '/^Mem:/ {print $2}')"
  echo "kernel=$(uname -r)"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "load=$load_at_start"
  echo "marn=commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown), built from the working tree"
  echo "openssh=$(dpkg-query -W -f='${Version}' openssh-sftp-server 2>/dev/null || echo unknown)"
  echo "mode=$mode"
  echo "pairs=$pairs"
  echo "size=$size"
  echo "fs=$(df --output=fstype "$work" | tail -1) ($workdir_parent)"
  echo "slow_delay_ms=$slow_delay_ms"
  echo "sweep_runs=$sweep_runs"
} >"$meta"

sweep_dat="$work/sweep.dat"
/usr/bin/python3 "$bench_dir/summarize.py" "$raw" "$meta" "$results/latest.md" "$sweep_dat"
if [ -s "$work/gluster.md" ]; then
  { echo; cat "$work/gluster.md"; } | tee -a "$results/latest.md"
fi

if [ -s "$sweep_dat" ]; then
  terminal=png
  if [[ "$(gnuplot -e 'set terminal' 2>&1 || true)" == *pngcairo* ]]; then terminal=pngcairo; fi
  gnuplot <<EOF
set terminal $terminal size 800,480 font "sans,11"
set output "$results/throughput.png"
set title "Download throughput against requests in flight (32 KiB READs)"
set xlabel "requests in flight"
set ylabel "MiB/s"
set logscale x 2
set xtics (1, 2, 4, 8, 16, 32, 64, 128)
set xrange [0.8:160]
set yrange [0:*]
set offsets 0, 0, graph 0.05, 0
set grid
set key below horizontal
plot "$sweep_dat" using 1:2 with linespoints lw 2 pt 7 title "marn-sftp", \
     "$sweep_dat" using 1:3 with linespoints lw 2 pt 5 title "OpenSSH sftp-server", \
     "$sweep_dat" using 1:4 with lines dt 2 lw 1 lc rgb "gray40" title "pipe (ceiling)"
EOF
  log "plot: $results/throughput.png"
fi
log "report: $results/latest.md"
