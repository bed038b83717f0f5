# What the shared file system parts of bench/run.sh (gluster.sh, ceph.sh)
# share: the data on the file system, the rounds of each workload with the
# three servers in a rotating order, one measured run with the storage's
# own CPU beside the server's, and the report section. Sourced; reads
# run.sh's variables (load, marn, openssh, ges, work, raw, pairs, size,
# stat_seconds, readdir_count, smallfiles_count, smallfiles1_count).

# volume_bench PART CPU_FUNCTION DIR WORKLOAD...: runs each WORKLOAD on DIR
# and writes the section to $work/PART.md. CPU_FUNCTION prints the CPU
# seconds the storage's processes have used so far: a total, then any
# "name=seconds" parts. A file system takes half the listings and a tenth
# of the small files, which are that much slower there.
volume_bench() {
  local part="$1" cpu="$2" dir="$3"
  shift 3
  echo "$part: data: the $size file, a 10,000-entry directory" >&2
  mkdir -p "$dir/data/tree" "$dir/up" "$dir/small"
  cp "$work/data/big.bin" "$dir/data/big.bin"
  (cd "$dir/data/tree" && seq -f "entry-%05g" 0 9999 | xargs touch)
  local servers=(marn openssh ges) case pair i
  for case in "$@"; do
    for ((pair = 1; pair <= pairs; pair++)); do
      for ((i = 0; i < 3; i++)); do
        volume_measure "$part" "$cpu" "$dir" "$case" "${servers[$(((pair - 1 + i) % 3))]}" "$pair"
        rm -f "$dir/up/upload.bin"
      done
    done
  done
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/volume_report.py" "$raw" "$part" \
    >"$work/$part.md"
}

# shellcheck disable=SC2154 # run.sh sets them
volume_measure() {
  local part="$1" cpu="$2" dir="$3" case="$4" server="$5" pair="$6" args program before after line
  case "$case" in
    download) args=(--workload download --file "$dir/data/big.bin") ;;
    upload) args=(--workload upload --file "$dir/up/upload.bin" --bytes "$size") ;;
    stat) args=(--workload stat --file "$dir/data/big.bin" --seconds "$stat_seconds") ;;
    readdir)
      args=(--workload readdir --dir "$dir/data/tree" --count "$(((readdir_count + 1) / 2))") ;;
    smallfiles)
      args=(--workload smallfiles --dir "$dir/small" --count "$(((smallfiles_count + 9) / 10))") ;;
    smallfiles1)
      args=(--workload smallfiles --dir "$dir/small" --inflight 1
        --count "$(((smallfiles1_count + 9) / 10))") ;;
  esac
  case "$server" in marn) program="$marn" ;; openssh) program="$openssh" ;; ges) program="$ges" ;; esac
  # gesftpserver answers some requests out of order, as the protocol allows.
  if [ "$server" = ges ]; then args+=(--any-order); fi
  before="$("$cpu")"
  if ! line="$("$load" "${args[@]}" --home "$dir" --tag "case=$part-$case" --tag "server=$server" \
    --tag "pair=$pair" -- "$program" 2>"$work/$part-error.txt")"; then
    # A run that sftp-load refused (a wrong reply, or one out of order) has
    # no figure; the report counts it.
    echo "$part: $case $server pair $pair failed: $(tail -n 1 "$work/$part-error.txt")" >&2
    echo "case=$part-$case server=$server pair=$pair failed=1" >>"$raw"
    return 0
  fi
  after="$("$cpu")"
  line="$line $(awk -v a="$after" -v b="$before" -v p="$part" 'BEGIN {
    n = split(a, x, " "); split(b, y, " ")
    printf "%s_cpu_s=%.2f", p, x[1] - y[1]
    for (i = 2; i <= n; i++) {
      split(x[i], now, "="); split(y[i], then, "=")
      printf " %s_%s_cpu_s=%.2f", p, now[1], now[2] - then[2]
    }
  }')"
  echo "$line" >>"$raw"
  echo "$part: $case $server pair $pair: $(tr ' ' '\n' <<<"$line" |
    grep -E "^(throughput_MiBps|ops_per_s|server_cpu_s|${part}_cpu_s)=" | tr '\n' ' ')" >&2
}
