# shellcheck shell=bash disable=SC2154 # sourced by run.sh, which sets work, raw, servers, ...
# The memory row of bench/run.sh, which sources this file: each server's
# memory under sustained load from a real file system client.
#
# sshfs mounts each server directly: its ssh_command is a three-line script
# that ignores the ssh arguments sshfs gives it, notes its process id and
# execs the server, so the server speaks SFTP over sshfs's pipes (no sshd,
# no encryption in the way). direct_io keeps the page cache from answering
# reads. On each mount, for --memory-minutes:
# - fio: four jobs of random 4 KiB reads and writes (randrw, psync), each
#   over a 16 MiB file of its own, every written block verified by crc32c
#   (verify_backlog reads it back while the job runs);
# - a loop that makes, renames, lists and removes small files.
# The three servers run at once, each with its own mount and load; that
# keeps the row to --memory-minutes in all and does not change what each
# server holds for the same load. Every 3 s the server's VmRSS is sampled;
# the report gives the plateau (the median over the last half of the
# samples) and the peak (VmHWM at the end).

# small_file_loop DIR END: until the epoch second END, rounds of 20 small
# files made, renamed, listed and removed; prints the number of files.
small_file_loop() {
  local dir="$1" end="$2" files=0 i
  mkdir -p "$dir"
  while [ "$(date +%s)" -lt "$end" ]; do
    for ((i = 0; i < 20; i++)); do
      printf 'small file %d\n' "$i" >"$dir/new-$i"
      mv "$dir/new-$i" "$dir/file-$i"
    done
    ls -l "$dir" >/dev/null
    rm -f "$dir"/file-*
    files=$((files + 20))
  done
  echo "$files"
}

# Prints the "Vm..." value of /proc/PID/status named $2, in KiB.
vm_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null; }

run_memory_part() {
  local dir="$work/memory" seconds end server
  seconds="$(awk -v m="$memory_minutes" 'BEGIN { printf "%d", m * 60 }')"
  log "memory row: sshfs + fio + small files for $seconds s, all servers at once"
  local -A fio_pid loop_pid server_pid
  for server in "${servers[@]}"; do
    mkdir -p "$dir/$server/data" "$dir/$server/mnt"
    printf '#!/bin/sh\necho $$ >%s\ncd %s || exit 1\nexec %s\n' \
      "$dir/$server/pid" "$dir/$server/data" "$(server_path "$server")" >"$dir/$server/serve"
    chmod +x "$dir/$server/serve"
    sshfs -o ssh_command="$dir/$server/serve" -o direct_io "bench:$dir/$server/data" "$dir/$server/mnt"
    memory_mounts+=("$dir/$server/mnt")
    server_pid[$server]="$(cat "$dir/$server/pid")"
  done
  end=$(($(date +%s) + seconds))
  for server in "${servers[@]}"; do
    fio --name="$server" --directory="$dir/$server/mnt" --numjobs=4 --rw=randrw --bs=4k \
      --size=16m --ioengine=psync --verify=crc32c --verify_backlog=256 --verify_state_save=0 \
      --time_based --runtime="$seconds" --output="$dir/$server/fio.txt" >/dev/null 2>"$dir/$server/fio.err" &
    fio_pid[$server]=$!
    small_file_loop "$dir/$server/mnt/small" "$end" >"$dir/$server/files" &
    loop_pid[$server]=$!
    memory_pids+=("${fio_pid[$server]}" "${loop_pid[$server]}")
  done

  # Samples until every load is done.
  local start now running
  start="$(date +%s.%N)"
  for (( ; ; )); do
    now="$(date +%s.%N)"
    for server in "${servers[@]}"; do
      echo "$now $(vm_kib "${server_pid[$server]}" VmRSS)" >>"$dir/$server/rss"
    done
    running=0
    for server in "${servers[@]}"; do
      kill -0 "${fio_pid[$server]}" 2>/dev/null && running=1
      kill -0 "${loop_pid[$server]}" 2>/dev/null && running=1
    done
    ((running)) || break
    sleep 3
  done

  local fio_status peak files samples plateau
  for server in "${servers[@]}"; do
    fio_status=0
    wait "${fio_pid[$server]}" || fio_status=$?
    wait "${loop_pid[$server]}" || true
    peak="$(vm_kib "${server_pid[$server]}" VmHWM)"
    files="$(cat "$dir/$server/files")"
    if ((fio_status)); then
      log "memory row: fio on $server's mount failed ($(tail -3 "$dir/$server/fio.err" | tr '\n' ' '))"
    fi
    # Plateau: the median of the samples of the last half of the run.
    samples="$(awk '$2 != ""' "$dir/$server/rss" | wc -l)"
    plateau="$(awk -v start="$start" -v half="$((seconds / 2))" '$2 != "" && $1 - start >= half { print $2 }' \
      "$dir/$server/rss" | sort -n | awk '{ v[++n] = $1 }
        END { print n ? (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) : 0 }')"
    echo "case=memory server=$server seconds=$seconds samples=$samples plateau_kib=$plateau" \
      "peak_kib=${peak:-0} small_files=$files fio_ok=$((!fio_status))" >>"$raw"
    log "memory $server: plateau $plateau KiB, peak ${peak:-?} KiB, $samples samples, $files small files"
  done
  for server in "${servers[@]}"; do
    fusermount3 -u "$dir/$server/mnt" || umount -l "$dir/$server/mnt"
  done
  memory_mounts=()
  memory_pids=()
}
