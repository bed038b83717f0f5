#!/usr/bin/env bash
# Serving from a CephFS: a single-node Ceph cluster on this machine
# (bench/ceph.sh), mounted with ceph-fuse, and marn-sftp serving a directory
# on it to sshfs (started without ssh, as in sshfs.sh). On the sshfs mount:
# fio with crc32c verification and a tree copy, compared byte for byte on
# both sides. Then the end-to-end tests of requests on one file sent back to
# back, once, in a directory on the file system (MARN_TESTS names their
# binary; without it they are skipped). Left out, with the reason, where
# the cluster cannot run (no root, no FUSE, too little free disk, its ports
# taken).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
# shellcheck source=../../bench/ceph.sh
source "$here/../../bench/ceph.sh"

if [ "$(id -u)" -ne 0 ]; then
  skip ceph "needs root (the daemons' stores and a FUSE mount)"
  exit 0
fi
if [ ! -c /dev/fuse ]; then
  skip ceph "/dev/fuse is missing"
  exit 0
fi

mount_point="$WORK/ceph-sshfs"
local_dir="$WORK/ceph-local"
mkdir -p "$mount_point" "$local_dir"
trap 'exit 143' TERM INT HUP

ceph_up "$WORK" >"$INTEROP_LOGS/ceph.log" 2>&1
case $? in
  0) ;;
  2)
    skip ceph "$(tail -n 1 "$INTEROP_LOGS/ceph.log")"
    exit 0
    ;;
  *)
    fail ceph-cluster "the cluster did not come up: $(grep -v '^[[:space:]]*$' "$INTEROP_LOGS/ceph.log" | tail -n 1)"
    tail -n 20 "$INTEROP_LOGS/ceph.log" | sed 's/^/    | /'
    exit 0
    ;;
esac
# The sshfs mount goes first, then the file system under it.
trap 'unmount_direct_sshfs "$mount_point"; ceph_down' EXIT
# For run.sh's cleanup, should this scenario be killed before its own.
echo "$ceph_dir" >"$WORK/ceph.state"
pass ceph-cluster

served="$CEPH_MOUNT/served"
mkdir -p "$served"

if ! mount_direct_sshfs "$served" "$mount_point" "$local_dir" "$INTEROP_LOGS/ceph-sshfs.log"; then
  fail ceph-sshfs-mount "the mount did not appear: $(tail -n 1 "$INTEROP_LOGS/ceph-sshfs.log")"
  exit 0
fi
pass ceph-sshfs-mount

check ceph-fio-verify fio_verify "$mount_point" "$served" "$local_dir"
# Without the owners: the protocol has no lchown, so the chown of a link
# follows it, and fails for a link copied before its target, as cp does in
# the order CephFS lists the tree.
check ceph-cp-a copy_tree "$local_dir" "$mount_point" "$served" --no-preserve=ownership
unmount_direct_sshfs "$mount_point"
if [ -z "${MARN_TESTS:-}" ]; then
  skip ceph-one-at-a-time "no test binary beside the server (MARN_TESTS)"
else
  check ceph-one-at-a-time one_at_a_time "$CEPH_MOUNT/e2e"
fi
exit 0
