#!/usr/bin/env bash
# Benchmarks marn-sftp against OpenSSH's sftp-server and gesftpserver, side
# by side.
#
#   bench/run.sh            full run (20-25 minutes): 1 GiB transfers, 5
#                           alternating rounds per workload over bare pipes,
#                           the pipe's limit, 3 rounds of the OpenSSH client,
#                           5 rounds of get and put through a private sshd, a
#                           64 MiB slow-FS download, a 256 MiB download per
#                           point of the in-flight sweep (median of 3), and
#                           10 minutes of sshfs load for the memory row
#   bench/run.sh --quick    smoke run (a few minutes): 128 MiB transfers,
#                           1 round of everything, short loops, 16 MiB slow-FS
#                           download, 64 MiB sweep points, 1 minute of memory
#                           load
#
# Other options (they override what --quick sets, in any order):
#   --pairs N         alternating rounds per workload (also of the client,
#                     sshd and slow-FS runs)
#   --size SIZE       transfer size (suffix K, M, G)
#   --workdir DIR     where the data goes (default: /dev/shm when it has room,
#                     else $TMPDIR or /tmp); a fresh directory is made inside
#   --slow-delay-ms N delay of the slow file system per read (default 2)
#   --memory-minutes N  length of the memory row's load (default 10)
#   --cpus LIST       run everything under taskset -c LIST (e.g. 8-14)
#   --skip-pipes --skip-client --skip-sshd --skip-slowfs --skip-sweep
#   --skip-memory     leave a part out (--skip-pipes: the workloads over bare
#                     pipes, the pipe's limit, 100 connections and the
#                     system-call counts)
#   --skip-gluster    leave out the part on a GlusterFS volume (bench/gluster.sh;
#                     it needs root, and is left out without it)
#   --skip-ceph       leave out the part on a CephFS (bench/ceph.sh; it needs
#                     root, about 5 GiB of memory and 20 GiB of free disk, and
#                     is left out, with the reason, where it cannot run)
#
# It installs what is missing (apt-get), builds marn-sftp, sftp-load and
# pipe-copy in Release in build-bench/, makes the data (a file of random
# bytes, a directory of 10,000 entries), warms the page cache and runs every
# workload with marn-sftp, /usr/lib/openssh/sftp-server and gesftpserver in
# turn (which one goes first rotates from round to round). It prints a
# Markdown report and writes it to bench/results/latest.md, with the raw
# result lines in bench/results/raw.txt and the in-flight sweep plotted in
# bench/results/throughput.png. The data, the mounts, the sshd and every
# process it started go away on exit.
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
skip_ceph=0
skip_sshd=0
skip_pipes=0
skip_memory=0
memory_minutes=10
cpus=""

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
    memory_minutes=1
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
    --skip-ceph) skip_ceph=1 ;;
    --skip-sshd) skip_sshd=1 ;;
    --skip-pipes) skip_pipes=1 ;;
    --skip-memory) skip_memory=1 ;;
    --memory-minutes) memory_minutes="$2"; shift ;;
    --cpus) cpus="$2"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

log() { echo "bench: $*" >&2; }

# Everything, the sshd and the servers it starts included, inherits the
# affinity of this one process.
if [ -n "$cpus" ] && [ "${MARN_BENCH_CPUS:-}" != "$cpus" ]; then
  MARN_BENCH_CPUS="$cpus" exec taskset -c "$cpus" "$BASH" "$0" "${args[@]}"
fi

# --- Packages -------------------------------------------------------------
packages=(openssh-sftp-server openssh-client openssh-server gesftpserver linux-perf procps sshfs fio
  python3-fusepy fuse3 strace cmake ninja-build g++ libseccomp-dev)
# Any gnuplot will do.
command -v gnuplot >/dev/null || packages+=(gnuplot-nox)
"$repo/scripts/install-packages.sh" "${packages[@]}" >&2

# --- Build ----------------------------------------------------------------
build_dir="$repo/build-bench"
log "building in $build_dir"
cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_BUILD_TESTS=OFF >/dev/null
ninja -C "$build_dir" -j2 marn-sftp sftp-load pipe-copy >&2
load="$build_dir/bench/sftp-load"
pipe_copy="$build_dir/bench/pipe-copy"
marn="$build_dir/marn-sftp"
openssh=/usr/lib/openssh/sftp-server
[ -x "$openssh" ] || { echo "run.sh: $openssh is missing" >&2; exit 1; }
ges=""
while read -r path; do
  if [ "${path##*/}" = gesftpserver ] && [ -f "$path" ] && [ -x "$path" ]; then ges="$path"; break; fi
done < <(dpkg -L gesftpserver)
[ -n "$ges" ] || { echo "run.sh: the gesftpserver package holds no gesftpserver program" >&2; exit 1; }
servers=(marn openssh ges)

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
sshd_pid=""      # set by the sshd part
memory_mounts=() # set by the memory part
memory_pids=()   # the memory part's background jobs

cleanup() {
  set +e
  for pid in "${memory_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for mount in "${memory_mounts[@]}"; do
    mountpoint -q "$mount" 2>/dev/null && { fusermount3 -u "$mount" 2>/dev/null || umount -l "$mount"; }
  done
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null
  fi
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
server_path() {
  case "$1" in marn) echo "$marn" ;; openssh) echo "$openssh" ;; ges) echo "$ges" ;; esac
}
# gesftpserver carries requests out at once and may answer them out of
# order, as the protocol allows; the other two must answer in order.
order_flag() { if [ "$1" = ges ]; then echo --any-order; fi; }

# measure CASE SERVER PAIR sftp-load-options...: one run, its line kept in raw.
measure() {
  local case="$1" server="$2" pair="$3"
  shift 3
  local line
  # shellcheck disable=SC2046 # one word or none
  line="$("$load" "$@" $(order_flag "$server") --home "$work" --tag "case=$case" \
    --tag "server=$server" --tag "pair=$pair" -- "$(server_path "$server")")"
  echo "$line" >>"$raw"
  log "$case $server pair $pair: $(tr ' ' '\n' <<<"$line" |
    grep -E '^(throughput_MiBps|ops_per_s|server_cpu_s)=' | tr '\n' ' ')"
}

# Servers in the order of round $1: each goes first in turn.
order() {
  local n=${#servers[@]} i
  for ((i = 0; i < n; i++)); do echo "${servers[(($1 - 1 + i) % n)]}"; done
}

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

# The pipe's limit in direction $1, round $2: the same bytes copied through
# a pipe in 32 KiB pieces with no protocol (see pipe_copy.cpp).
measure_pipe() {
  local line
  line="$("$pipe_copy" --direction "$1" --file "$big" --out "$work/up/pipe.bin" \
    --tag "case=pipe-$1" --tag server=none --tag "pair=$2")"
  rm -f "$work/up/pipe.bin"
  echo "$line" >>"$raw"
  log "pipe $1 round $2: $(tr ' ' '\n' <<<"$line" |
    grep -E '^(throughput_MBps|server_side_cpu_s)=' | tr '\n' ' ')"
}

if ((!skip_pipes)); then
  for case in download upload stat realpath readdir smallfiles smallfiles1; do
    for ((pair = 1; pair <= pairs; pair++)); do
      for server in $(order "$pair"); do
        # shellcheck disable=SC2046 # the paths hold no spaces (mktemp names)
        measure "$case" "$server" "$pair" $(workload_args "$case")
        rm -f "$work/up/upload.bin"
      done
      # The limit, in the same rounds as the transfers it bounds.
      case "$case" in download | upload) measure_pipe "$case" "$pair" ;; esac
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
      # shellcheck disable=SC2046 # one word or none
      "$load" --workload smallfiles --dir "$dir/$i" --count "$connection_files" --inflight 1 \
        $(order_flag "$server") --home "$work" -- "$(server_path "$server")" >"$dir/$i.out" &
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
    for server in "${servers[@]}"; do
      counts="$work/strace-$case-$server.txt"
      # shellcheck disable=SC2046 # the paths hold no spaces (mktemp names)
      line="$(STRACE_COUNTS="$counts" "$load" $(workload_args "$case") $(order_flag "$server") --home "$work" \
        -- "$strace_server" "$(server_path "$server")")"
      rm -f "$work/up/upload.bin"
      calls="$(awk '$NF == "total" { print $4 }' "$counts")"
      requests="$(tr ' ' '\n' <<<"$line" | sed -n 's/^requests=//p')"
      echo "case=syscalls-$case server=$server syscalls=$calls requests=$requests" >>"$raw"
      log "system calls, $case, $server: $calls for $requests requests"
    done
  done
fi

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
        log "sftp -D $direction $server round $pair: $(tr ' ' '\n' <<<"$line" | grep -E '^(seconds|throughput_MiBps)=' | tr '\n' ' ')"
      done
    done
  done
fi

if ((!skip_sshd)); then
  # shellcheck source=bench/sshd-part.sh
  . "$bench_dir/sshd-part.sh"
  run_sshd_part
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

# --- On a CephFS ----------------------------------------------------------------
# The workloads again, served from a single-node Ceph cluster mounted with
# ceph-fuse, with small files one request at a time as well (bench/ceph.sh).
if ((!skip_ceph)); then
  if [ "$(id -u)" -ne 0 ]; then
    log "CephFS part skipped: it needs root"
  else
    # shellcheck source=SCRIPTDIR/ceph.sh
    source "$bench_dir/ceph.sh"
    ceph_bench || log "CephFS part skipped or failed (see above)"
  fi
fi

# --- Memory under sustained load ----------------------------------------------
if ((!skip_memory)); then
  # shellcheck source=bench/memory-part.sh
  . "$bench_dir/memory-part.sh"
  run_memory_part
fi

# --- Report -----------------------------------------------------------------
meta="$results/meta.txt"
{
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "cores=$(nproc --all)"
  echo "memory=$(free -h | awk '/^Mem:/ {print $2}')"
  echo "kernel=$(uname -r)"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "load=$load_at_start"
  echo "marn=commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown), built from the working tree"
  echo "openssh=$(dpkg-query -W -f='${Version}' openssh-sftp-server 2>/dev/null || echo unknown)"
  echo "ges=$(dpkg-query -W -f='${Version}' gesftpserver 2>/dev/null || echo unknown)"
  echo "sshd=$(dpkg-query -W -f='${Version}' openssh-server 2>/dev/null || echo unknown)"
  echo "cpus=${cpus:-all}"
  echo "memory_minutes=$memory_minutes"
  echo "mode=$mode"
  echo "pairs=$pairs"
  echo "size=$size"
  echo "fs=$(df --output=fstype "$work" | tail -1) ($workdir_parent)"
  echo "slow_delay_ms=$slow_delay_ms"
  echo "sweep_runs=$sweep_runs"
  if [ -f "$work/sshd-meta.txt" ]; then cat "$work/sshd-meta.txt"; fi
} >"$meta"

sweep_dat="$work/sweep.dat"
/usr/bin/python3 "$bench_dir/summarize.py" "$raw" "$meta" "$results/latest.md" "$sweep_dat"
for part in gluster ceph; do
  if [ -s "$work/$part.md" ]; then
    { echo; cat "$work/$part.md"; } | tee -a "$results/latest.md"
  fi
done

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
     "$sweep_dat" using 1:4 with linespoints lw 2 pt 9 title "gesftpserver", \
     "$sweep_dat" using 1:5 with lines dt 2 lw 1 lc rgb "gray40" title "pipe (limit)"
EOF
  log "plot: $results/throughput.png"
fi
log "report: $results/latest.md"
