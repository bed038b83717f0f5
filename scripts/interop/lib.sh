# Shared helpers of the interoperability scenarios; sourced, not run.
#
# Every check prints one line, "PASS <name>", "FAIL <name>: <reason>" or
# "SKIP <name>: <reason>", and appends it to the file INTEROP_RESULTS names,
# which run.sh counts at the end. A failing check also prints the last lines
# of what its commands wrote, indented under the FAIL line.

# The time bound of one client command, in seconds.
INTEROP_STEP_LIMIT=${INTEROP_STEP_LIMIT:-90}

record() {
  echo "$1"
  if [ -n "${INTEROP_RESULTS:-}" ]; then echo "$1" >>"$INTEROP_RESULTS"; fi
}

pass() { record "PASS $1"; }
fail() { record "FAIL $1: $2"; }
skip() { record "SKIP $1: $2"; }

# Runs a command with the step time bound; the whole process group of the
# command is signalled when it overruns.
bounded() {
  timeout -k 5 "$INTEROP_STEP_LIMIT" "$@"
}

# check NAME COMMAND... runs COMMAND (usually a shell function of the
# scenario) with its output in a log of its own. A non-zero status fails the
# check; the reason is the last line the command wrote, which the scenario
# functions make a readable sentence with `die`. Call it as a plain command
# (not under if, || or &&), so that set -e stays in force inside.
check() {
  local name="$1"
  shift
  local log="$INTEROP_LOGS/$name.log"
  local status
  # set -e makes the first failing command end the check. The subshell's
  # status is read afterwards, never tested in place: a tested subshell
  # would ignore set -e.
  (
    set -e
    "$@"
  ) >"$log" 2>&1
  status=$?
  if [ "$status" -eq 0 ]; then
    pass "$name"
    return 0
  fi
  local reason
  reason=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1)
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    reason="timed out after ${INTEROP_STEP_LIMIT}s${reason:+ (last output: $reason)}"
  fi
  fail "$name" "${reason:-exit status $status}"
  tail -n 25 "$log" | sed 's/^/    | /'
  return 1
}

# running PID: the process runs. One that has exited but was not yet
# reaped (a zombie) counts as ended.
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null)
  [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

# Ends a check function with a message that becomes the FAIL reason.
die() {
  echo "$*"
  exit 1
}

# same_file A B: the two files hold the same bytes.
same_file() {
  cmp -s "$1" "$2" || die "$1 and $2 differ"
}

# same_tree A B: the two trees hold the same names and contents.
same_tree() {
  diff -r --no-dereference "$1" "$2" || die "trees $1 and $2 differ"
}

# make_tree DIR: a small tree of files of several sizes, nested directories,
# an empty file, an empty directory, a name with spaces and a relative
# symbolic link.
make_tree() {
  local dir="$1"
  mkdir -p "$dir/sub/deeper" "$dir/empty dir" "$dir/other"
  head -c 300000 /dev/urandom >"$dir/sub/medium.bin"
  head -c 1500000 /dev/urandom >"$dir/sub/deeper/large.bin"
  head -c 17 /dev/urandom >"$dir/other/tiny.bin"
  : >"$dir/empty"
  printf 'a name with spaces\n' >"$dir/with spaces.txt"
  seq 1 20000 >"$dir/sub/numbers.txt"
  ln -s sub/numbers.txt "$dir/link-to-numbers"
  chmod 640 "$dir/sub/medium.bin"
  chmod 750 "$dir/other"
}

# sshfs without ssh, mounted by the scenarios that run it: sshfs starts the
# server itself through ssh_command, a wrapper that drops the ssh arguments
# and runs $BIN.
#
# mount_direct_sshfs SERVED MOUNT DIR LOG: mounts SERVED on MOUNT, with the
# wrapper in DIR and sshfs's output in LOG; sets sshfs_pid. True once the
# mount is there. -f keeps sshfs in the foreground, a child of the caller,
# so that its process is known; the mount is ready when the mount point
# turns into one.
sshfs_pid=""
mount_direct_sshfs() {
  local served="$1" mount_point="$2" dir="$3" log="$4"
  cat >"$dir/server" <<WRAPPER
#!/bin/sh
exec "$BIN"
WRAPPER
  chmod 755 "$dir/server"
  sshfs -f -o "ssh_command=$dir/server" -o no_contain_symlinks \
    "localhost:$served" "$mount_point" >"$log" 2>&1 &
  sshfs_pid=$!
  for _ in $(seq 100); do
    mountpoint -q "$mount_point" && break
    running "$sshfs_pid" || break
    sleep 0.1
  done
  mountpoint -q "$mount_point"
}

# unmount_fuse MOUNT PID: unmounts MOUNT and waits for PID, the child that
# serves it (it exits once unmounted), killing it if it does not end.
unmount_fuse() {
  local mount_point="$1" pid="$2"
  detach_mount() {
    fusermount3 -u "$mount_point" 2>/dev/null ||
      fusermount3 -u -z "$mount_point" 2>/dev/null ||
      umount -l "$mount_point" 2>/dev/null
  }
  if mountpoint -q "$mount_point"; then detach_mount; fi
  if [ -n "$pid" ]; then
    for _ in $(seq 50); do
      running "$pid" || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  if mountpoint -q "$mount_point"; then detach_mount; fi
}

# unmount_direct_sshfs MOUNT: the same for the sshfs mount_direct_sshfs made.
unmount_direct_sshfs() {
  unmount_fuse "$1" "$sshfs_pid"
  sshfs_pid=""
}

# fio_verify MOUNT READ_DIR OUT_DIR: random writes of checksummed blocks
# into MOUNT, read back and verified (sshfs keeps several WRITEs in
# flight), then a separate pass of random reads of the same file in
# READ_DIR (the mount again, or the served directory itself, past sshfs)
# that verifies them again. fio's reports go to OUT_DIR.
fio_verify() {
  local mount_point="$1" read_dir="$2" out="$3"
  bounded fio --name=randwrite --directory="$mount_point" --filename=fio.data \
    --size=64M --bs=16k --rw=randwrite --ioengine=psync --verify=crc32c \
    --do_verify=1 --verify_fatal=1 --end_fsync=1 --verify_state_save=0 \
    --output="$out/fio-write.out"
  bounded fio --name=randread --directory="$read_dir" --filename=fio.data \
    --size=64M --bs=16k --rw=randread --ioengine=psync --verify=crc32c \
    --verify_fatal=1 --verify_state_save=0 --output="$out/fio-read.out"
  cat "$out/fio-write.out" "$out/fio-read.out"
  grep -q 'err= 0' "$out/fio-write.out" && grep -q 'err= 0' "$out/fio-read.out" ||
    die "fio reported errors"
  rm "$mount_point/fio.data"
}

# copy_tree LOCAL MOUNT SERVED [CP-OPTION...]: a tree of files copied with
# cp -a (and the options) into the sshfs MOUNT, compared with the original
# there, on the SERVED directory itself (past sshfs's caches), and once
# copied back through sshfs.
copy_tree() {
  local local_dir="$1" mount_point="$2" served="$3" index
  shift 3
  make_tree "$local_dir/tree"
  for index in $(seq 20); do
    head -c $((200000 + index * 65537)) /dev/urandom >"$local_dir/tree/sub/$index.bin"
  done
  cp -a "$@" "$local_dir/tree" "$mount_point/tree"
  same_tree "$local_dir/tree" "$mount_point/tree"
  same_tree "$local_dir/tree" "$served/tree"
  cp -a "$@" "$mount_point/tree" "$local_dir/back"
  same_tree "$local_dir/tree" "$local_dir/back"
}

# one_at_a_time DIR [FILTER]: the end-to-end tests of requests on one file
# sent back to back ($MARN_TESTS), or those FILTER selects, with their
# directories in DIR.
one_at_a_time() {
  mkdir -p "$1"
  chmod 755 "$1"
  MARN_TEST_DIR="$1" INTEROP_STEP_LIMIT=600 \
    bounded "$MARN_TESTS" --gtest_filter="${2:-*OneAtATime*}" --gtest_brief=1
}

# enter_work_dirs NAME: makes the client's directory $WORK/NAME and the
# served directory $THOME/NAME (owned by the test user), sets local_dir and
# remote_dir to them and enters the client's one.
enter_work_dirs() {
  local_dir="$WORK/$1"
  remote_dir="$THOME/$1"
  mkdir -p "$local_dir"
  install -d -o "$TUSER" -g "$TUSER" "$remote_dir"
  cd "$local_dir" || exit 1
}

# The options every OpenSSH client of the suite takes to reach the test sshd:
# key only, no prompts, no host key checks and no configuration files.
# Fills the array SSH_OPTS from KEY.
ssh_options() {
  SSH_OPTS=(-F /dev/null -i "$KEY" -o IdentitiesOnly=yes -o BatchMode=yes
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
    -o LogLevel=ERROR -o ConnectTimeout=20)
}

# sftp_batch FILE: runs the OpenSSH sftp client on the commands of FILE.
# A command that fails ends the batch with a non-zero status.
sftp_batch() {
  bounded sftp "${SSH_OPTS[@]}" -P "$PORT" -b "$1" "$TUSER@127.0.0.1"
}
