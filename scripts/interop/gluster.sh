#!/usr/bin/env bash
# Serving from shared network storage: a replicated GlusterFS volume on this
# machine (bench/gluster.sh), mounted with FUSE, and marn-sftp serving a
# directory on it to sshfs (started without ssh, as in sshfs.sh). On the
# sshfs mount: fio with crc32c verification and a tree copy, compared byte
# for byte on both sides. Then the end-to-end tests of requests on one file
# sent back to back, once, in a directory on the volume (MARN_TESTS names
# their binary; without it they are skipped).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
# shellcheck source=../../bench/gluster.sh
source "$here/../../bench/gluster.sh"

if [ "$(id -u)" -ne 0 ]; then
  skip gluster "needs root (glusterd, a network namespace and a FUSE mount)"
  exit 0
fi
if [ ! -c /dev/fuse ]; then
  skip gluster "/dev/fuse is missing"
  exit 0
fi

mount_point="$WORK/gluster-sshfs"
local_dir="$WORK/gluster-local"
mkdir -p "$mount_point" "$local_dir"
trap 'exit 143' TERM INT HUP

if ! gluster_up "$WORK" >"$INTEROP_LOGS/gluster.log" 2>&1; then
  fail gluster-volume "the volume did not come up: $(grep -v '^[[:space:]]*$' "$INTEROP_LOGS/gluster.log" | tail -n 1)"
  tail -n 20 "$INTEROP_LOGS/gluster.log" | sed 's/^/    | /'
  exit 0
fi
# The sshfs mount goes first, then the volume under it.
trap 'unmount_direct_sshfs "$mount_point"; gluster_down' EXIT
# For run.sh's cleanup, should this scenario be killed before its own.
echo "$gluster_namespace $GLUSTER_MOUNT" >"$WORK/gluster.state"
pass gluster-volume

served="$GLUSTER_MOUNT/served"
mkdir -p "$served"

if ! mount_direct_sshfs "$served" "$mount_point" "$local_dir" "$INTEROP_LOGS/gluster-sshfs.log"; then
  fail gluster-sshfs-mount "the mount did not appear: $(tail -n 1 "$INTEROP_LOGS/gluster-sshfs.log")"
  exit 0
fi
pass gluster-sshfs-mount

check gluster-fio-verify fio_verify "$mount_point" "$served" "$local_dir"
check gluster-cp-a copy_tree "$local_dir" "$mount_point" "$served"
unmount_direct_sshfs "$mount_point"
if [ -z "${MARN_TESTS:-}" ]; then
  skip gluster-one-at-a-time "no test binary beside the server (MARN_TESTS)"
else
  check gluster-one-at-a-time one_at_a_time "$GLUSTER_MOUNT/e2e"
fi
exit 0
