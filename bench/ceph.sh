#!/usr/bin/env bash
# A CephFS on this machine, as a fleet of hosts serving from one shared
# cluster would have it: one monitor, one manager, three OSDs on BlueStore
# files, one MDS, replicated pools of size 2 (copies on two OSDs), cephx on,
# mounted with ceph-fuse (this kernel may have no ceph module). Needs root.
#
# Sourced (by bench/run.sh), it defines
#   ceph_up PARENT    installs Debian's Ceph packages when missing, makes the
#                     cluster in a new directory below PARENT, mounts it there
#                     and sets CEPH_MOUNT to the mount point; returns 2 where
#                     it cannot run (no root, no FUSE, too little free disk,
#                     its ports taken), 1 when the set-up failed
#   ceph_down         unmounts, stops every Ceph process it started and
#                     removes that directory; safe to call again or after a
#                     ceph_up that failed half way
#   ceph_bench        the benchmark's CephFS part (below)
# ceph_up adds ceph_down to the shell's EXIT trap, before what is already
# there.
#
# Run as a command, it mounts a CephFS below TMPDIR (else /tmp), runs the
# given command with CEPH_MOUNT and CEPH_CONF set, and removes it all:
#   bench/ceph.sh COMMAND [ARGUMENT...]
#
# The daemons bind to 127.0.0.1 (monitor on 3300 and 6789, the rest in
# 6800-7300), so one cluster runs at a time (a lock in /run/lock), and the
# part stops when those ports are taken. The OSD files are sparse but fill
# up: ceph_up refuses to start with less than MARN_CEPH_MIN_FREE_GIB (20)
# GiB free below PARENT. About 5 GiB of memory under load.

ceph_dir=""
ceph_lock_fd=""
CEPH_MOUNT=""
CEPH_CONF=""
ceph_osds=3

ceph_log() { echo "ceph: $*" >&2; }

ceph_earlier_exit=""
ceph_keep_trap() { ceph_earlier_exit="$2"; }

ceph_cli() { timeout 60 ceph --conf "$ceph_dir/ceph.conf" --name client.admin "$@"; }

# ceph_daemon COMMAND...: starts a daemon that forks by itself, without the
# lock's descriptor, which it would otherwise hold for as long as it runs.
ceph_daemon() {
  if [ -n "$ceph_lock_fd" ]; then
    "$@" --conf "$ceph_dir/ceph.conf" {ceph_lock_fd}>&- >>"$ceph_dir/log/start.log" 2>&1
  else
    "$@" --conf "$ceph_dir/ceph.conf" >>"$ceph_dir/log/start.log" 2>&1
  fi
}

ceph_write_conf() {
  local dir="$1" fsid="$2"
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon_host = [v2:127.0.0.1:3300,v1:127.0.0.1:6789]
public_addr = 127.0.0.1
ms_bind_ipv4 = true
ms_bind_ipv6 = false
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
keyring = $dir/keyring
run_dir = $dir/run
admin_socket = $dir/run/\$name.asok
pid_file = $dir/run/\$name.pid
log_file = $dir/log/\$name.log
mon_cluster_log_file = $dir/log/cluster.log
mon_data = $dir/mon/\$id
mgr_data = $dir/mgr/\$id
osd_data = $dir/osd/\$id
mds_data = $dir/mds/\$id
# One host: copies go to different OSDs, not hosts.
osd_crush_chooseleaf_type = 0
osd_pool_default_size = 2
osd_pool_default_min_size = 1
osd_pool_default_pg_autoscale_mode = off
mon_allow_pool_delete = true
mon_warn_on_pool_no_redundancy = false
osd_objectstore = bluestore
bluestore_block_create = true
bluestore_block_size = 21474836480
# The virtual disk calls itself rotational; it is flash.
bluestore_debug_enforce_settings = ssd
osd_memory_target = 1073741824
mds_cache_memory_limit = 536870912
EOF
}

ceph_up() {
  local parent="$1" dir here fsid i uuid
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  if [ "$(id -u)" -ne 0 ]; then
    ceph_log "needs root (the daemons' stores and a FUSE mount)"
    return 2
  fi
  [ -c /dev/fuse ] || { ceph_log "/dev/fuse is missing"; return 2; }
  local min_free_gib="${MARN_CEPH_MIN_FREE_GIB:-20}" free_gib
  free_gib=$(($(df --output=avail -B1G "$parent" | tail -1)))
  if [ "$free_gib" -lt "$min_free_gib" ]; then
    ceph_log "only $free_gib GiB free below $parent; the OSD files need $min_free_gib GiB"
    return 2
  fi
  "$here/../scripts/install-packages.sh" ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse \
    ceph-common util-linux iproute2 >&2 || return 1

  # trap -p prints the EXIT trap as "trap -- 'COMMAND' EXIT", quoted for eval.
  local previous
  previous="$(trap -p EXIT)"
  ceph_earlier_exit=""
  [ -z "$previous" ] || eval "ceph_keep_trap ${previous#trap }"
  trap 'ceph_down; eval "$ceph_earlier_exit"' EXIT

  exec {ceph_lock_fd}>/run/lock/marn-ceph.lock
  if ! flock -n "$ceph_lock_fd"; then
    ceph_log "another cluster run holds /run/lock/marn-ceph.lock; waiting for it"
    flock -w 1800 "$ceph_lock_fd" || { ceph_log "it did not end"; return 1; }
  fi
  local port
  for port in 3300 6789; do
    if ss -Hltn "sport = :$port" | grep -q .; then
      ceph_log "port $port is taken on this machine (another monitor?)"
      return 2
    fi
  done

  dir="$(mktemp -d "$parent/marn-ceph.XXXXXX")" || return 1
  chmod 755 "$dir"
  ceph_dir="$dir"
  mkdir -p "$dir/run" "$dir/log" "$dir/mon/a" "$dir/mgr/x" "$dir/mds/a" "$dir/mnt"
  fsid="$(cat /proc/sys/kernel/random/uuid)"
  ceph_write_conf "$dir" "$fsid"
  CEPH_CONF="$dir/ceph.conf"
  local start=$SECONDS

  # One keyring for every entity, seeded into the monitor's store at its
  # mkfs, serves the daemons and the client.
  local keyring="$dir/keyring"
  ceph-authtool --create-keyring "$keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null &&
    ceph-authtool "$keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
      --cap mds 'allow *' --cap mgr 'allow *' >/dev/null &&
    ceph-authtool "$keyring" --gen-key -n mgr.x --cap mon 'allow profile mgr' \
      --cap osd 'allow *' --cap mds 'allow *' >/dev/null &&
    ceph-authtool "$keyring" --gen-key -n mds.a --cap mon 'allow profile mds' \
      --cap osd 'allow rwx' --cap mds 'allow' --cap mgr 'allow profile mds' >/dev/null || return 1
  for ((i = 0; i < ceph_osds; i++)); do
    ceph-authtool "$keyring" --gen-key -n "osd.$i" --cap mon 'allow profile osd' \
      --cap mgr 'allow profile osd' --cap osd 'allow *' >/dev/null || return 1
  done
  monmaptool --create --fsid "$fsid" --addv a '[v2:127.0.0.1:3300,v1:127.0.0.1:6789]' \
    "$dir/monmap" >/dev/null || return 1
  ceph-mon --conf "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$keyring" \
    >>"$dir/log/start.log" 2>&1 || { ceph_log "the monitor's mkfs failed (see $dir/log)"; return 1; }
  ceph_daemon ceph-mon -i a || { ceph_log "the monitor did not start"; return 1; }
  local ready=""
  for _ in $(seq 100); do
    if ceph_cli mon stat >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.2
  done
  [ -n "$ready" ] || { ceph_log "the monitor does not answer (see $dir/log/mon.a.log)"; return 1; }
  ceph_daemon ceph-mgr -i x || { ceph_log "the manager did not start"; return 1; }

  # The OSD stores are made one after another (each asks the monitor), then
  # started together.
  for ((i = 0; i < ceph_osds; i++)); do
    uuid="$(cat /proc/sys/kernel/random/uuid)"
    mkdir -p "$dir/osd/$i"
    ceph_cli osd new "$uuid" "$i" >/dev/null 2>>"$dir/log/start.log" &&
      ceph-osd --conf "$dir/ceph.conf" -i "$i" --mkfs --osd-uuid "$uuid" \
        >>"$dir/log/start.log" 2>&1 || { ceph_log "OSD $i's mkfs failed (see $dir/log)"; return 1; }
  done
  for ((i = 0; i < ceph_osds; i++)); do
    ceph_daemon ceph-osd -i "$i" || { ceph_log "OSD $i did not start"; return 1; }
  done
  ceph_daemon ceph-mds -i a || { ceph_log "the MDS did not start"; return 1; }
  ceph_cli osd pool create cephfs_metadata 16 >/dev/null 2>&1 &&
    ceph_cli osd pool create cephfs_data 32 >/dev/null 2>&1 &&
    ceph_cli fs new cephfs cephfs_metadata cephfs_data >/dev/null 2>&1 ||
    { ceph_log "the file system could not be made"; return 1; }

  ready=""
  local pgs mds
  for _ in $(seq 300); do
    pgs="$(ceph_cli pg stat 2>/dev/null)"
    mds="$(ceph_cli mds stat 2>/dev/null)"
    if [[ "$mds" == *up:active* ]] && [[ "$pgs" =~ ^([0-9]+)\ pgs:\ ([0-9]+)\ active\+clean ]] &&
      [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && [ "${BASH_REMATCH[1]}" -ge 48 ]; then
      ready=1
      break
    fi
    sleep 0.5
  done
  [ -n "$ready" ] || { ceph_log "not ready after 150 s: $mds; $pgs"; return 1; }

  ceph_daemon ceph-fuse --name client.admin "$dir/mnt" ||
    { ceph_log "ceph-fuse did not mount (see $dir/log)"; return 1; }
  for _ in $(seq 100); do
    mountpoint -q "$dir/mnt" && break
    sleep 0.1
  done
  mountpoint -q "$dir/mnt" || { ceph_log "the file system did not mount"; return 1; }
  chmod 755 "$dir/mnt"
  CEPH_MOUNT="$dir/mnt"
  ceph_log "CephFS ($ceph_osds OSDs, pools of size 2, in $dir) mounted on $CEPH_MOUNT after $((SECONDS - start)) s"
}

# The processes of the cluster, from the pid files the daemons and the
# client write into the cluster's own directory.
ceph_pids() {
  [ -n "$ceph_dir" ] || return 0
  local file pid
  for file in "$ceph_dir"/run/*.pid; do
    [ -f "$file" ] || continue
    pid="$(cat "$file" 2>/dev/null)"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
  done
}

# CPU seconds (user + system) the Ceph processes have used so far, in all
# and by daemon: "TOTAL mon=S mgr=S osd=S mds=S fuse=S".
ceph_cpu_seconds() {
  [ -n "$ceph_dir" ] || { echo 0; return 0; }
  local file pid name kind fields ticks hz
  hz="$(getconf CLK_TCK)"
  declare -A by=([mon]=0 [mgr]=0 [osd]=0 [mds]=0 [fuse]=0)
  for file in "$ceph_dir"/run/*.pid; do
    [ -f "$file" ] || continue
    pid="$(cat "$file" 2>/dev/null)"
    name="${file##*/}"
    case "$name" in
      mon.*) kind=mon ;; mgr.*) kind=mgr ;; osd.*) kind=osd ;; mds.*) kind=mds ;; *) kind=fuse ;;
    esac
    fields="$(cut -d')' -f2- "/proc/$pid/stat" 2>/dev/null)" || continue
    # After the command's name: state is field 1, utime 12, stime 13.
    ticks=$(awk '{ print $12 + $13 }' <<<"$fields")
    by[$kind]=$((by[$kind] + ticks))
  done
  awk -v hz="$hz" -v mon="${by[mon]}" -v mgr="${by[mgr]}" -v osd="${by[osd]}" \
    -v mds="${by[mds]}" -v fuse="${by[fuse]}" 'BEGIN {
      printf "%.2f mon=%.2f mgr=%.2f osd=%.2f mds=%.2f fuse=%.2f\n", (mon + mgr + osd + mds + fuse) / hz,
        mon / hz, mgr / hz, osd / hz, mds / hz, fuse / hz }'
}

ceph_down() {
  local -
  set +e
  if [ -n "$ceph_dir" ] && mountpoint -q "$ceph_dir/mnt" 2>/dev/null; then
    fusermount -u "$ceph_dir/mnt" 2>/dev/null || umount "$ceph_dir/mnt" 2>/dev/null ||
      umount -l "$ceph_dir/mnt" 2>/dev/null
  fi
  CEPH_MOUNT=""
  # The client and the MDS first, then the OSDs, the manager, the monitor.
  local group file pid pids
  for group in 'client.*' 'mds.*' 'osd.*' 'mgr.*' 'mon.*'; do
    pids=""
    for file in "$ceph_dir"/run/$group.pid; do
      [ -n "$ceph_dir" ] && [ -f "$file" ] || continue
      pid="$(cat "$file" 2>/dev/null)"
      [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && pids+=" $pid"
    done
    for _ in $(seq 100); do
      local alive=""
      for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive+=" $pid"; done
      pids="$alive"
      [ -z "$pids" ] && break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  done
  if [ -n "$ceph_dir" ]; then
    mountpoint -q "$ceph_dir/mnt" 2>/dev/null || rm -rf "$ceph_dir"
    ceph_dir=""
  fi
  CEPH_CONF=""
  if [ -n "$ceph_lock_fd" ]; then
    exec {ceph_lock_fd}>&-
    ceph_lock_fd=""
  fi
  return 0
}

# --- The benchmark's part ----------------------------------------------------
# ceph_bench: the workloads of bench/run.sh on the CephFS, small files one
# request at a time among them, against marn-sftp, OpenSSH's sftp-server and
# gesftpserver (volume-part.sh), with ceph_cpu_s and its parts by daemon:
# what the Ceph processes used during each run. Writes its Markdown section
# to $work/ceph.md. CEPH_PARENT (else TMPDIR, else /tmp) holds the cluster.
ceph_bench() {
  ceph_up "${CEPH_PARENT:-${TMPDIR:-/tmp}}" || return 1
  # shellcheck source=SCRIPTDIR/volume-part.sh
  source "$(dirname "${BASH_SOURCE[0]}")/volume-part.sh"
  volume_bench ceph ceph_cpu_seconds "$CEPH_MOUNT" download upload stat readdir smallfiles \
    smallfiles1
  ceph_down
}

# Run as a command: a CephFS around one command.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  if [ $# -eq 0 ]; then
    sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
  fi
  trap 'exit 130' INT TERM
  ceph_up "${TMPDIR:-/tmp}" || exit 1
  export CEPH_MOUNT CEPH_CONF
  "$@"
  status=$?
  ceph_down
  exit "$status"
fi
