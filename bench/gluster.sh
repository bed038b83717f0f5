#!/usr/bin/env bash
# A GlusterFS volume on this machine, as a host that serves from shared
# network storage would have it: two bricks replicating each other, mounted
# with FUSE. Needs root.
#
# Sourced (by bench/run.sh and the real-client suite), it defines
#   gluster_up PARENT installs glusterfs-server and glusterfs-client when
#                     missing, starts glusterd, creates and starts the volume
#                     with its bricks in a new directory below PARENT, mounts
#                     it there and sets GLUSTER_MOUNT to the mount point
#   gluster_down      unmounts, deletes the volume, stops every Gluster
#                     process it started and removes that directory; safe to
#                     call again or after a gluster_up that failed half way
#   gluster_bench     the benchmark's volume part (below)
# gluster_up adds gluster_down to the shell's EXIT trap, before what is
# already there.
#
# Run as a command, it mounts a volume below TMPDIR (else /tmp), runs the
# given command with GLUSTER_MOUNT set, and removes it all:
#   bench/gluster.sh COMMAND [ARGUMENT...]
#
# Gluster refuses bricks on a loopback address, and this machine's own name
# resolves to one. So glusterd, the bricks and the FUSE client run in a
# network namespace of their own, on an address of a veth pair that exists
# only inside it; the mount itself is seen by every process. One volume at a
# time: glusterd keeps its state in /var/lib/glusterd, so a second run waits
# for the first (a lock in /run/lock).

gluster_namespace=""
gluster_volume=""
gluster_dir=""
gluster_lock_fd=""
gluster_started_glusterd=""
GLUSTER_MOUNT=""
# The brick address, inside the namespace only.
gluster_address=10.254.29.1

gluster_log() { echo "gluster: $*" >&2; }

gluster_earlier_exit=""
gluster_keep_trap() { gluster_earlier_exit="$2"; }

# gluster_in COMMAND...: runs COMMAND in the volume's network namespace
# (only the network: mounts made there are seen everywhere).
gluster_in() { nsenter "--net=/run/netns/$gluster_namespace" "$@"; }

gluster_cli() { gluster_in gluster --mode=script "$@"; }

gluster_up() {
  local parent="$1" dir
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  if [ "$(id -u)" -ne 0 ]; then
    gluster_log "needs root (glusterd, a network namespace and a FUSE mount)"
    return 1
  fi
  [ -c /dev/fuse ] || { gluster_log "/dev/fuse is missing"; return 1; }
  "$here/../scripts/install-packages.sh" glusterfs-server glusterfs-client iproute2 \
    util-linux >&2 || return 1

  # trap -p prints the EXIT trap as "trap -- 'COMMAND' EXIT", quoted for eval.
  local previous
  previous="$(trap -p EXIT)"
  gluster_earlier_exit=""
  [ -z "$previous" ] || eval "gluster_keep_trap ${previous#trap }"
  trap 'gluster_down; eval "$gluster_earlier_exit"' EXIT

  exec {gluster_lock_fd}>/run/lock/marn-gluster.lock
  if ! flock -n "$gluster_lock_fd"; then
    gluster_log "another volume run holds /run/lock/marn-gluster.lock; waiting for it"
    flock -w 1800 "$gluster_lock_fd" || { gluster_log "it did not end"; return 1; }
  fi
  if pgrep -x glusterd >/dev/null; then
    gluster_log "a glusterd already runs on this machine (pid $(pgrep -x glusterd | tr '\n' ' '))"
    return 1
  fi

  dir="$(mktemp -d "$parent/marn-gluster.XXXXXX")" || return 1
  chmod 755 "$dir"
  gluster_dir="$dir"
  gluster_volume="marn$$"
  gluster_namespace="marn-gluster-$$"
  mkdir -p "$dir/bricks/1" "$dir/bricks/2" "$dir/mnt"

  ip netns add "$gluster_namespace" || { gluster_namespace=""; return 1; }
  ip -n "$gluster_namespace" link set lo up &&
    ip -n "$gluster_namespace" link add marn-gl0 type veth peer name marn-gl1 &&
    ip -n "$gluster_namespace" addr add "$gluster_address/24" dev marn-gl0 &&
    ip -n "$gluster_namespace" link set marn-gl0 up &&
    ip -n "$gluster_namespace" link set marn-gl1 up || return 1

  gluster_in glusterd -p "$dir/glusterd.pid" || { gluster_log "glusterd did not start"; return 1; }
  gluster_started_glusterd=1
  local ready=""
  for _ in $(seq 100); do
    if gluster_cli volume list >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.2
  done
  [ -n "$ready" ] || { gluster_log "glusterd does not answer (see /var/log/glusterfs/glusterd.log)"; return 1; }

  # force: the bricks lie on the root file system, which Gluster warns of;
  # --mode=script answers the prompt about replica 2 and split brain.
  gluster_cli volume create "$gluster_volume" replica 2 \
    "$gluster_address:$dir/bricks/1" "$gluster_address:$dir/bricks/2" force >&2 &&
    gluster_cli volume start "$gluster_volume" >&2 || return 1
  gluster_in mount -t glusterfs "$gluster_address:/$gluster_volume" "$dir/mnt" || return 1
  for _ in $(seq 100); do
    mountpoint -q "$dir/mnt" && break
    sleep 0.1
  done
  mountpoint -q "$dir/mnt" || { gluster_log "the volume did not mount"; return 1; }
  GLUSTER_MOUNT="$dir/mnt"
  gluster_log "volume $gluster_volume (replica 2, bricks in $dir/bricks) mounted on $GLUSTER_MOUNT"
}

# The processes of the namespace: glusterd, the bricks, the self-heal
# daemon and the FUSE client, all started by gluster_up.
gluster_pids() {
  [ -n "$gluster_namespace" ] && ip netns pids "$gluster_namespace" 2>/dev/null
}

# CPU seconds (user + system) the Gluster processes have used so far.
gluster_cpu_seconds() {
  local pid ticks=0 fields
  for pid in $(gluster_pids); do
    fields="$(cut -d')' -f2- "/proc/$pid/stat" 2>/dev/null)" || continue
    # After the command's name: state is field 1, utime 12, stime 13.
    ticks=$((ticks + $(awk '{ print $12 + $13 }' <<<"$fields")))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

gluster_down() {
  local -
  set +e
  if [ -n "$gluster_dir" ] && mountpoint -q "$gluster_dir/mnt" 2>/dev/null; then
    umount "$gluster_dir/mnt" 2>/dev/null || umount -l "$gluster_dir/mnt" 2>/dev/null
  fi
  GLUSTER_MOUNT=""
  if [ -n "$gluster_started_glusterd" ]; then
    gluster_cli volume stop "$gluster_volume" >/dev/null 2>&1
    gluster_cli volume delete "$gluster_volume" >/dev/null 2>&1
  fi
  local pids pid
  pids="$(gluster_pids)"
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null
    for _ in $(seq 50); do
      pids="$(gluster_pids)"
      [ -z "$pids" ] && break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  fi
  gluster_started_glusterd=""
  if [ -n "$gluster_namespace" ]; then
    ip netns del "$gluster_namespace" 2>/dev/null
    gluster_namespace=""
  fi
  if [ -n "$gluster_dir" ]; then
    mountpoint -q "$gluster_dir/mnt" 2>/dev/null || rm -rf "$gluster_dir"
    # The logs of the bricks and the mount are named after their paths.
    local logname="${gluster_dir#/}"
    rm -f /var/log/glusterfs/bricks/"${logname//\//-}"-bricks-*.log \
      /var/log/glusterfs/"${logname//\//-}"-mnt.log
    gluster_dir=""
  fi
  if [ -n "$gluster_lock_fd" ]; then
    exec {gluster_lock_fd}>&-
    gluster_lock_fd=""
  fi
  return 0
}

# --- The benchmark's part ----------------------------------------------------
# gluster_bench: the workloads of bench/run.sh on the volume, against
# marn-sftp, OpenSSH's sftp-server and gesftpserver (volume-part.sh), with
# gluster_cpu_s: what the Gluster processes used during each run. Writes its
# Markdown section to $work/gluster.md.
# shellcheck disable=SC2154 # run.sh sets them
gluster_bench() {
  gluster_up "${TMPDIR:-/tmp}" || return 1
  # shellcheck source=SCRIPTDIR/volume-part.sh
  source "$(dirname "${BASH_SOURCE[0]}")/volume-part.sh"
  volume_bench gluster gluster_cpu_seconds "$GLUSTER_MOUNT" download upload stat readdir smallfiles
  gluster_down
}

# Run as a command: a volume around one command.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  if [ $# -eq 0 ]; then
    sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
  fi
  trap 'exit 130' INT TERM
  gluster_up "${TMPDIR:-/tmp}" || exit 1
  export GLUSTER_MOUNT
  "$@"
  status=$?
  gluster_down
  exit "$status"
fi
