# shellcheck shell=bash disable=SC2154 # sourced by run.sh, which sets work, raw, servers, ...
# The sshd part of bench/run.sh, which sources this file: the servers where
# users run them, as subsystems of an sshd, driven by OpenSSH's sftp client.
#
# A private sshd listens on 127.0.0.1 on a free port of its own, with its
# own configuration and a host key and a user key made for the run; run.sh
# stops it on exit and removes its directory with the rest of the data.
# Each server is a named subsystem (`Subsystem NAME PATH`), reached with
# `sftp -s NAME`, cipher aes128-gcm@openssh.com; every round gets and puts
# the data file, the servers taking turns to go first, and resumes a put
# of it onto an empty file (`reput`, which opens the file to append).
#
# What is counted, per transfer:
# - the wall time of the sftp command (connection set-up included, about the
#   same for every server);
# - the server's CPU time, system calls and context switches, from
#   `perf stat -e task-clock,raw_syscalls:sys_enter,context-switches`
#   around it: the subsystem's path is a two-line script that execs perf,
#   which starts the server and counts it (all its threads), not itself;
# - the CPU of sshd and the server together: the rise over the transfer of
#   cutime + cstime in /proc/PID/stat of the sshd started with -D. The
#   connection's sshd processes and everything under them (the shell that
#   starts the subsystem, perf, the server) are waited for by their parents
#   up to that sshd, so once the connection's sshd is gone the rise holds
#   them all and nothing else. perf's own CPU is in it too; the part
#   measures that fixed cost apart (a session whose subsystem runs perf
#   around `true`) and reports it, the same for every server.
# When perf cannot count the raw_syscalls tracepoint here, the system calls
# come from one more round under `strace -f -c` instead, and the report
# says so.

# Prints cutime + cstime of process $1, in clock ticks.
children_cpu_ticks() {
  local stat
  stat="$(cat "/proc/$1/stat")"
  stat="${stat##*) }"  # the fields after the command name
  # shellcheck disable=SC2086 # split into fields on purpose
  set -- $stat
  echo $((${14} + ${15}))  # fields 16 and 17 of the whole line
}

# Waits until the listening sshd has reaped every connection.
wait_connections_reaped() {
  local i
  for ((i = 0; i < 200; i++)); do
    pgrep -P "$sshd_pid" >/dev/null || return 0
    sleep 0.05
  done
  echo "run.sh: a connection's sshd did not end" >&2
  exit 1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the private sshd; sets sshd_pid, sshd_port and sshd_dir.
start_sshd() {
  sshd_dir="$work/sshd"
  mkdir -p "$sshd_dir"
  local dir="$sshd_dir" user attempt server
  user="$(id -un)"
  ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  mkdir -p /run/sshd  # Debian's sshd wants its privilege separation directory
  for server in "${servers[@]}"; do
    printf '#!/bin/sh\nexec perf stat -x, -o %s -e %s -- %s\n' \
      "$dir/perf-$server.txt" "$sshd_events" "$(server_path "$server")" >"$dir/serve-$server"
    printf '#!/bin/sh\nexec strace -f -c -o %s -- %s\n' \
      "$dir/strace-$server.txt" "$(server_path "$server")" >"$dir/strace-$server"
    chmod +x "$dir/serve-$server" "$dir/strace-$server"
  done
  printf '#!/bin/sh\nexec perf stat -x, -o %s -e %s -- true\n' \
    "$dir/perf-none.txt" "$sshd_events" >"$dir/serve-none"
  chmod +x "$dir/serve-none"
  for attempt in 1 2 3 4 5; do
    sshd_port="$(free_port)"
    {
      echo "Port $sshd_port"
      echo "ListenAddress 127.0.0.1"
      echo "HostKey $dir/host_key"
      echo "PidFile none"
      echo "AuthorizedKeysFile $dir/authorized_keys"
      echo "AllowUsers $user"
      echo "PermitRootLogin prohibit-password"
      echo "PasswordAuthentication no"
      echo "KbdInteractiveAuthentication no"
      echo "UsePAM no"
      echo "StrictModes no"
      echo "Compression no"
      echo "X11Forwarding no"
      echo "AllowTcpForwarding no"
      echo "LogLevel ERROR"
      for server in "${servers[@]}"; do
        echo "Subsystem $server $dir/serve-$server"
        echo "Subsystem strace-$server $dir/strace-$server"
      done
      echo "Subsystem none $dir/serve-none"
    } >"$dir/sshd_config"
    echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
    /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
    sshd_pid=$!
    local i
    for ((i = 0; i < 50; i++)); do
      kill -0 "$sshd_pid" 2>/dev/null || break
      if ssh_to_sshd -s none </dev/null 2>/dev/null; then
        wait_connections_reaped
        log "sshd on 127.0.0.1:$sshd_port (attempt $attempt)"
        return 0
      fi
      sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
  done
  echo "run.sh: the private sshd did not start ($(tail -1 "$dir/sshd.log" 2>/dev/null))" >&2
  exit 1
}

# The client options every connection shares.
client_options() {
  echo -F /dev/null -c aes128-gcm@openssh.com -i "$sshd_dir/user_key" -o IdentitiesOnly=yes \
    -o UserKnownHostsFile="$sshd_dir/known_hosts" -o StrictHostKeyChecking=yes \
    -o BatchMode=yes -o LogLevel=ERROR
}

# ssh_to_sshd OPTIONS... COMMAND: ssh to the private sshd, running COMMAND
# (with -s, a subsystem).
ssh_to_sshd() {
  local destination last="${*: -1}"
  destination="$(id -un)@127.0.0.1"
  # shellcheck disable=SC2046 # the paths hold no spaces (mktemp names)
  ssh $(client_options) -p "$sshd_port" "${@:1:$#-1}" "$destination" "$last"
}

# sftp_via_sshd SUBSYSTEM BATCH: the OpenSSH client in batch mode.
sftp_via_sshd() {
  # shellcheck disable=SC2046 # the paths hold no spaces (mktemp names)
  sftp -q $(client_options) -P "$sshd_port" -b "$2" -s "$1" "$(id -un)@127.0.0.1" >/dev/null
}

# The value of event $2 in perf stat's CSV output $1.
perf_value() { awk -F, -v event="$2" '$3 == event { print $1 }' "$1"; }

# sshd_transfer SERVER DIRECTION ROUND: one get or put, its line kept in raw.
sshd_transfer() {
  local server="$1" direction="$2" round="$3" dir="$sshd_dir"
  local counts="$dir/perf-$server.txt" copy="$dir/got.bin" before after start end
  [ "$direction" != get ] && copy="$dir/put.bin"
  rm -f "$counts" "$copy"
  # reput resumes at the size of the file there: all of it is appended.
  [ "$direction" = reput ] && : >"$copy"
  wait_connections_reaped
  before="$(children_cpu_ticks "$sshd_pid")"
  start="$(date +%s.%N)"
  sftp_via_sshd "$server" "$dir/$direction.batch"
  end="$(date +%s.%N)"
  wait_connections_reaped
  after="$(children_cpu_ticks "$sshd_pid")"
  cmp -s "$big" "$copy" || { echo "run.sh: $direction through sshd with $server gave a different file" >&2; exit 1; }
  rm -f "$copy"
  local line
  line="$(awk -v start="$start" -v end="$end" -v bytes="$data_bytes" -v ticks="$((after - before))" \
    -v hz="$(getconf CLK_TCK)" -v task="$(perf_value "$counts" task-clock)" \
    -v calls="$(perf_value "$counts" raw_syscalls:sys_enter)" \
    -v switches="$(perf_value "$counts" context-switches)" \
    -v direction="$direction" -v tags="case=sshd-$direction server=$server pair=$round" 'BEGIN {
      seconds = end - start
      printf "workload=sshd-%s bytes=%d seconds=%.6f throughput_MBps=%.2f", direction, bytes, seconds, bytes / 1e6 / seconds
      printf " server_cpu_s=%.4f host_cpu_s=%.4f context_switches=%d", task / 1000, ticks / hz, switches
      if (calls != "") printf " syscalls=%d", calls
      printf " %s\n", tags
    }')"
  echo "$line" >>"$raw"
  log "sshd $direction $server round $round: $(tr ' ' '\n' <<<"$line" |
    grep -E '^(throughput_MBps|server_cpu_s|host_cpu_s|syscalls)=' | tr '\n' ' ')"
}

# System calls from strace -f -c (every thread), for a perf that cannot
# count the tracepoint; one transfer per server and direction.
sshd_strace_round() {
  local server direction counts copy calls
  for server in "${servers[@]}"; do
    for direction in get put; do
      counts="$sshd_dir/strace-$server.txt"
      copy="$sshd_dir/got.bin"
      [ "$direction" = put ] && copy="$sshd_dir/put.bin"
      rm -f "$counts" "$copy"
      sftp_via_sshd "strace-$server" "$sshd_dir/$direction.batch"
      wait_connections_reaped
      rm -f "$copy"
      calls="$(awk '$NF == "total" { print $4 }' "$counts")"
      echo "case=sshd-syscalls-$direction server=$server bytes=$data_bytes syscalls=$calls" >>"$raw"
      log "system calls through sshd (strace), $direction, $server: $calls"
    done
  done
}

run_sshd_part() {
  if [ "$(id -u)" -ne 0 ]; then
    log "sshd part skipped: it needs root (sshd's privilege separation)"
    return 0
  fi
  sshd_events=task-clock,raw_syscalls:sys_enter,context-switches
  sshd_syscalls_from=perf
  if ! perf stat -x, -o /dev/null -e "$sshd_events" -- true 2>/dev/null; then
    sshd_events=task-clock,context-switches
    sshd_syscalls_from=strace
    log "perf cannot count raw_syscalls:sys_enter here; system calls come from a round under strace"
  fi
  data_bytes="$(stat -c %s "$big")"
  start_sshd
  printf 'get %s %s\n' "$big" "$sshd_dir/got.bin" >"$sshd_dir/get.batch"
  printf 'put %s %s\n' "$big" "$sshd_dir/put.bin" >"$sshd_dir/put.batch"
  printf 'reput %s %s\n' "$big" "$sshd_dir/put.bin" >"$sshd_dir/reput.batch"

  # The fixed cost of a connection: sshd, the shell and perf, no server.
  local i before after start end
  for ((i = 1; i <= 3; i++)); do
    wait_connections_reaped
    before="$(children_cpu_ticks "$sshd_pid")"
    start="$(date +%s.%N)"
    ssh_to_sshd -s none </dev/null
    end="$(date +%s.%N)"
    wait_connections_reaped
    after="$(children_cpu_ticks "$sshd_pid")"
    awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v start="$start" -v end="$end" \
      -v tags="case=sshd-connection server=none pair=$i" \
      'BEGIN { printf "seconds=%.6f host_cpu_s=%.4f %s\n", end - start, t / hz, tags }' >>"$raw"
  done

  local round server direction
  for ((round = 1; round <= pairs; round++)); do
    for server in $(order "$round"); do
      for direction in get put reput; do sshd_transfer "$server" "$direction" "$round"; done
    done
  done
  if [ "$sshd_syscalls_from" = strace ]; then sshd_strace_round; fi

  kill "$sshd_pid"
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=""
  echo "sshd_syscalls_from=$sshd_syscalls_from" >"$work/sshd-meta.txt"
}
