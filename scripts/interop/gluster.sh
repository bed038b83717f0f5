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
sshfs_pid=""

unmount_sshfs() {
  if mountpoint -q "$mount_point"; then
    fusermount3 -u "$mount_point" 2>/dev/null || umount -l "$mount_point" 2>/dev/null
  fi
  if [ -n "$sshfs_pid" ]; then
    for _ in $(seq 50); do
      running "$sshfs_pid" || break
      sleep 0.1
    done
    kill -KILL "$sshfs_pid" 2>/dev/null
    wait "$sshfs_pid" 2>/dev/null
    sshfs_pid=""
  fi
}
trap 'exit 143' TERM INT HUP

if ! gluster_up "$WORK" >"$INTEROP_LOGS/gluster.log" 2>&1; then
  fail gluster-volume "the volume did not come up: $(grep -v '^[[:space:]]*$' "$INTEROP_LOGS/gluster.log" | tail -n 1)"
  tail -n 20 "$INTEROP_LOGS/gluster.log" | sed 's/^/    | /'
  exit 0
fi
# The sshfs mount goes first, then the volume under it.
trap 'unmount_sshfs; gluster_down' EXIT
# For run.sh's cleanup, should this scenario be killed before its own.
echo "$gluster_namespace $GLUSTER_MOUNT" >"$WORK/gluster.state"
pass gluster-volume

served="$GLUSTER_MOUNT/served"
mkdir -p "$served"

cat >"$local_dir/server" <<WRAPPER
#!/bin/sh
exec "$BIN"
WRAPPER
chmod 755 "$local_dir/server"
sshfs -f -o "ssh_command=$local_dir/server" -o no_contain_symlinks \
  "localhost:$served" "$mount_point" >"$INTEROP_LOGS/gluster-sshfs.log" 2>&1 &
sshfs_pid=$!
for _ in $(seq 100); do
  mountpoint -q "$mount_point" && break
  running "$sshfs_pid" || break
  sleep 0.1
done
if ! mountpoint -q "$mount_point"; then
  fail gluster-sshfs-mount "the mount did not appear: $(tail -n 1 "$INTEROP_LOGS/gluster-sshfs.log")"
  exit 0
fi
pass gluster-sshfs-mount

fio_verify() {
  # Random writes of checksummed blocks (sshfs keeps several WRITEs in
  # flight), read back through sshfs and verified; then random reads of the
  # file on the volume itself that verify it again, past sshfs.
  bounded fio --name=randwrite --directory="$mount_point" --filename=fio.data \
    --size=64M --bs=16k --rw=randwrite --ioengine=psync --verify=crc32c \
    --do_verify=1 --verify_fatal=1 --end_fsync=1 --verify_state_save=0 \
    --output="$local_dir/fio-write.out"
  bounded fio --name=randread --directory="$served" --filename=fio.data \
    --size=64M --bs=16k --rw=randread --ioengine=psync --verify=crc32c \
    --verify_fatal=1 --verify_state_save=0 --output="$local_dir/fio-read.out"
  cat "$local_dir/fio-write.out" "$local_dir/fio-read.out"
  grep -q 'err= 0' "$local_dir/fio-write.out" && grep -q 'err= 0' "$local_dir/fio-read.out" ||
    die "fio reported errors"
  rm "$mount_point/fio.data"
}

copy_tree() {
  make_tree "$local_dir/tree"
  local index
  for index in $(seq 20); do
    head -c $((200000 + index * 65537)) /dev/urandom >"$local_dir/tree/sub/$index.bin"
  done
  cp -a "$local_dir/tree" "$mount_point/tree"
  same_tree "$local_dir/tree" "$mount_point/tree"
  # On the volume itself, past sshfs's caches, and back through sshfs.
  same_tree "$local_dir/tree" "$served/tree"
  cp -a "$mount_point/tree" "$local_dir/back"
  same_tree "$local_dir/tree" "$local_dir/back"
}

one_at_a_time() {
  mkdir -p "$GLUSTER_MOUNT/e2e"
  chmod 755 "$GLUSTER_MOUNT/e2e"
  MARN_TEST_DIR="$GLUSTER_MOUNT/e2e" INTEROP_STEP_LIMIT=600 \
    bounded "$MARN_TESTS" --gtest_filter='*OneAtATime*' --gtest_brief=1
}

check gluster-fio-verify fio_verify
check gluster-cp-a copy_tree
unmount_sshfs
if [ -z "${MARN_TESTS:-}" ]; then
  skip gluster-one-at-a-time "no test binary beside the server (MARN_TESTS)"
else
  check gluster-one-at-a-time one_at_a_time
fi
exit 0
