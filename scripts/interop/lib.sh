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
