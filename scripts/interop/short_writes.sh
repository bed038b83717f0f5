#!/usr/bin/env bash
# Storage that takes writes in pieces: a FUSE file system (short_write_fs.py)
# that stores at most 1500 bytes of each write and answers with that count,
# so every larger write the server makes comes back short and the server
# must go on with the rest, from the first byte not written, also at the
# end of a file it appends to. The end-to-end tests of writes and of
# requests on one file sent back to back run in a directory on it
# (MARN_TESTS names their binary; without it they are skipped).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  skip short-writes "needs root (a FUSE mount that the tests' server user may use)"
  exit 0
fi
if [ ! -c /dev/fuse ]; then
  skip short-writes "/dev/fuse is missing"
  exit 0
fi
if [ -z "${MARN_TESTS:-}" ]; then
  skip short-writes "no test binary beside the server (MARN_TESTS)"
  exit 0
fi

source_dir="$WORK/short-writes-source"
mount_point="$WORK/short-writes"
mkdir -p "$source_dir" "$mount_point"
chmod 755 "$source_dir"
fs_pid=""
trap 'unmount_fuse "$mount_point" "$fs_pid"' EXIT
trap 'exit 143' TERM INT HUP

/usr/bin/python3 "$here/short_write_fs.py" --max-write 1500 "$source_dir" "$mount_point" \
  >"$INTEROP_LOGS/short-write-fs.log" 2>&1 &
fs_pid=$!
# For run.sh's cleanup, should this scenario be killed before its own.
echo "$fs_pid" >"$WORK/short-writes.pid"
for _ in $(seq 100); do
  mountpoint -q "$mount_point" && break
  running "$fs_pid" || break
  sleep 0.1
done
if ! mountpoint -q "$mount_point"; then
  fail short-writes-mount "the mount did not appear: $(tail -n 1 "$INTEROP_LOGS/short-write-fs.log")"
  exit 0
fi

pieces() {
  # The file system does cut writes short.
  head -c 5000 /dev/urandom >"$WORK/short-writes-probe"
  /usr/bin/python3 - "$mount_point/probe" "$WORK/short-writes-probe" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
data = open(sys.argv[2], "rb").read()
written = os.pwrite(fd, data, 0)
if written != 1500:
    sys.exit(f"a write of 5000 bytes stored {written}, not 1500")
PY
  rm "$mount_point/probe"
}

check short-writes-mount pieces
check short-writes-e2e one_at_a_time "$mount_point/e2e" '*OneAtATime*:FileWrite.*'
exit 0
