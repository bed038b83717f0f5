#!/usr/bin/env bash
# Interoperability suite: puts marn-sftp behind the system's sshd, as the
# sftp subsystem of a test user, and drives it with real clients (OpenSSH
# sftp, curl, rclone, lftp, paramiko, and 32 sftp clients at once); then
# mounts it with sshfs, without ssh, and runs fio, cp, tar and git on the
# mount; then sshfs once more over a directory of a GlusterFS volume, with
# fio and a tree copy there, and the end-to-end tests of requests on one
# file sent back to back (the marn_tests beside the binary) on the volume;
# then those tests and the tests of writes on a FUSE file system that cuts
# every write short (short_write_fs.py). Last, the OpenSSH client reaches a user whom sshd confines to a
# chroot jail that holds a static marn-sftp: the given binary when it is
# static, else marn-sftp-static beside it.
#
# Usage: scripts/interop/run.sh <path-to-marn-sftp>
#
# Prints one line per check, "PASS <name>", "FAIL <name>: <reason>" or
# "SKIP <name>: <reason>", then a closing count, and exits non-zero when a
# check failed. Installs the packages it needs with apt-get when missing.
# Everything it starts or creates (sshd, the test user, the mount, its
# temporary directory) is removed on exit, also on failure or interruption.
# The sshd scenarios need root (they create a user); run as another user,
# they are skipped, and so is the chroot scenario without a static binary.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

if [ $# -ne 1 ]; then
  echo "usage: $0 <path-to-marn-sftp>" >&2
  exit 2
fi
if [ ! -x "$1" ] || [ -d "$1" ]; then
  echo "$0: $1 is not an executable file" >&2
  exit 2
fi
server_binary=$(realpath "$1")
# ldd fails on a program that loads no shared libraries.
static_binary=""
if ! ldd "$server_binary" >/dev/null 2>&1; then
  static_binary="$server_binary"
elif [ -x "$(dirname "$server_binary")/marn-sftp-static" ]; then
  static_binary="$(dirname "$server_binary")/marn-sftp-static"
fi

if ! "$here/../install-packages.sh" openssh-server openssh-client rclone lftp curl \
     python3-paramiko sshfs fuse3 fio git tar diffutils procps util-linux passwd \
     coreutils busybox-static tzdata glusterfs-server glusterfs-client iproute2 \
     python3-fusepy >/dev/null; then
  echo "FAIL install: apt-get could not install the clients the suite needs"
  echo "interop: 0 passed, 1 failed, 0 skipped"
  exit 1
fi

WORK=$(mktemp -d /tmp/marn-interop.XXXXXX)
# The test user must reach its home and the server binary below this.
chmod 755 "$WORK"
export WORK
export INTEROP_RESULTS="$WORK/results"
export INTEROP_LOGS="$WORK/logs"
mkdir -p "$INTEROP_LOGS" "$WORK/bin" "$WORK/client-home"
: >"$INTEROP_RESULTS"
# The clients keep history, caches and configuration below HOME: a
# directory of the suite, so that nothing stays behind and no setting of the
# machine's user changes what they do.
export HOME="$WORK/client-home"

# A copy of the binary where any user may run it: the repository may sit
# below a directory only root can enter.
export BIN="$WORK/bin/marn-sftp"
cp "$server_binary" "$BIN"
chmod 755 "$WORK/bin" "$BIN"

sshd_pid=""
scenario_pid=""
created_run_sshd=""
TUSER=""
JAIL=""

# Every process below PID, children first found, then PID itself: the
# processes of one sshd, which the suite started.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    descendants "$child"
  done
  echo "$1"
}

# Ends the given processes: TERM, and KILL for those still running after
# five seconds.
end_processes() {
  local pids=("$@") pid
  ((${#pids[@]})) || return 0
  kill -TERM "${pids[@]}" 2>/dev/null
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do
      if running "$pid"; then alive=1; fi
    done
    ((alive)) || return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null
}

stop_sshd() {
  if [ -n "$sshd_pid" ]; then
    # The listener and the sessions it forked, which outlive it otherwise.
    # shellcheck disable=SC2046
    end_processes $(descendants "$sshd_pid")
    wait "$sshd_pid" 2>/dev/null
    sshd_pid=""
  fi
}

remove_user() {
  [ -n "$TUSER" ] || return 0
  if id "$TUSER" >/dev/null 2>&1; then
    # Whatever still runs as the test user was started by this suite.
    # shellcheck disable=SC2046
    end_processes $(ps -o pid= -u "$TUSER" 2>/dev/null)
    for _ in 1 2 3 4 5; do
      userdel "$TUSER" 2>/dev/null && break
      sleep 1
    done
    if id "$TUSER" >/dev/null 2>&1; then
      echo "warning: could not remove the test user $TUSER" >&2
    fi
  fi
  TUSER=""
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$scenario_pid" ]; then
    # timeout passes the signal on to the whole scenario, which then
    # cleans up after itself, and kills it 10 s later if it has not ended.
    kill -TERM "$scenario_pid" 2>/dev/null
    wait "$scenario_pid" 2>/dev/null
  fi
  # The sshfs scenario unmounts itself; this covers a scenario that was
  # killed before it could.
  if [ -f "$WORK/sshfs.pid" ]; then
    if mountpoint -q "$WORK/mnt" 2>/dev/null; then
      fusermount3 -u "$WORK/mnt" 2>/dev/null || umount -l "$WORK/mnt" 2>/dev/null
    fi
    end_processes "$(cat "$WORK/sshfs.pid")"
  fi
  if [ -f "$WORK/short-writes.pid" ]; then
    umount -l "$WORK/short-writes" 2>/dev/null
    end_processes "$(cat "$WORK/short-writes.pid")"
  fi
  # The same for the GlusterFS scenario: its sshfs mount, the volume's mount
  # and the Gluster processes of its network namespace.
  if [ -f "$WORK/gluster.state" ]; then
    local namespace volume_mount
    read -r namespace volume_mount <"$WORK/gluster.state"
    umount -l "$WORK/gluster-sshfs" 2>/dev/null
    umount -l "$volume_mount" 2>/dev/null
    # shellcheck disable=SC2046
    end_processes $(ip netns pids "$namespace" 2>/dev/null)
    ip netns del "$namespace" 2>/dev/null
  fi
  stop_sshd
  remove_user
  if [ -n "$JAIL" ]; then rm -rf "$JAIL"; fi
  if [ -n "$created_run_sshd" ]; then rmdir /run/sshd 2>/dev/null; fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# run_scenario NAME LIMIT COMMAND...: runs one scenario script under a time
# bound. The scenario records its own checks; a scenario that overruns or
# breaks is a failure of its own.
run_scenario() {
  local name="$1" limit="$2"
  shift 2
  local started=$SECONDS
  # In the background, so that a signal to the suite is handled at once
  # (bash runs traps only between foreground commands); cleanup ends it.
  timeout -k 10 "$limit" "$@" &
  scenario_pid=$!
  wait "$scenario_pid"
  local status=$?
  scenario_pid=""
  echo "   ($name: $((SECONDS - started)) s)"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "$name" "the scenario did not finish within ${limit}s"
  elif [ "$status" -ne 0 ]; then
    fail "$name" "the scenario script ended with status $status"
  fi
}

free_port() {
  /usr/bin/python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Creates the test user with a home below WORK and a key it accepts.
create_user() {
  mkdir -p "$WORK/home" "$WORK/client"
  chmod 755 "$WORK/home"
  chmod 700 "$WORK/client"
  local name="marnit$$"
  THOME="$WORK/home/$name"
  # useradd fails while another process holds the account files' lock.
  for _ in 1 2 3 4 5; do
    if useradd --create-home --home-dir "$THOME" --shell /bin/sh \
      --user-group "$name" 2>"$INTEROP_LOGS/useradd.log"; then
      TUSER="$name"
      break
    fi
    sleep 1
  done
  [ -n "$TUSER" ] || return 1
  # A "!" password marks the account locked, and sshd without PAM refuses
  # locked accounts; "*" only disables passwords.
  usermod -p '*' "$TUSER" || return 1
  export KEY="$WORK/client/id_ed25519"
  ssh-keygen -q -t ed25519 -N '' -C interop -f "$KEY" || return 1
  install -d -o "$TUSER" -g "$TUSER" -m 700 "$THOME/.ssh"
  install -o "$TUSER" -g "$TUSER" -m 600 "$KEY.pub" "$THOME/.ssh/authorized_keys"
  export TUSER THOME
}

# start_sshd [LINES]: starts sshd with the suite's configuration, LINES
# (a Match block) appended.
start_sshd() {
  local extra="${1:-}"
  mkdir -p "$WORK/sshd"
  if [ ! -f "$WORK/sshd/host_ed25519" ]; then
    ssh-keygen -q -t ed25519 -N '' -f "$WORK/sshd/host_ed25519" || return 1
  fi
  # The privilege-separation directory sshd insists on.
  if [ ! -d /run/sshd ]; then
    mkdir -m 755 /run/sshd && created_run_sshd=1
  fi
  for _ in 1 2 3; do
    PORT=$(free_port) || return 1
    cat >"$WORK/sshd/sshd_config" <<CONFIG
Port $PORT
ListenAddress 127.0.0.1
HostKey $WORK/sshd/host_ed25519
PidFile none
AllowUsers $TUSER
PermitRootLogin no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
PrintMotd no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
MaxStartups 100
LogLevel VERBOSE
Subsystem sftp $BIN
$extra
CONFIG
    /usr/sbin/sshd -t -f "$WORK/sshd/sshd_config" || return 1
    /usr/sbin/sshd -D -e -f "$WORK/sshd/sshd_config" \
      >>"$INTEROP_LOGS/sshd.log" 2>&1 &
    sshd_pid=$!

    for _ in $(seq 100); do
      if ! running "$sshd_pid"; then break; fi
      if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
        export PORT
        return 0
      fi
      sleep 0.1
    done
    # Lost the port to another process, or sshd died: try another port.
    stop_sshd
  done
  return 1
}

echo "== marn-sftp interoperability suite ($server_binary)"

if [ "$(id -u)" -ne 0 ]; then
  for name in sshd openssh curl rclone lftp paramiko many-connections; do
    skip "$name" "needs root, to create the test user and start sshd"
  done
elif ! create_user; then
  fail sshd "could not create the test user: $(tail -n 1 "$INTEROP_LOGS/useradd.log")"
elif ! start_sshd; then
  fail sshd "sshd did not start"
  tail -n 20 "$INTEROP_LOGS/sshd.log" | sed 's/^/    | /'
else
  pass sshd
  run_scenario openssh 180 bash "$here/openssh.sh"
  run_scenario curl 120 bash "$here/curl.sh"
  run_scenario rclone 120 bash "$here/rclone.sh"
  run_scenario lftp 120 bash "$here/lftp.sh"
  run_scenario paramiko 180 /usr/bin/python3 "$here/paramiko_checks.py"
  INTEROP_STEP_LIMIT=180 run_scenario many-connections 240 bash "$here/many.sh"
  stop_sshd
  if grep -q -i -E 'fatal|segfault|sanitizer' "$INTEROP_LOGS/sshd.log"; then
    echo "    sshd reported:"
    grep -i -E 'fatal|segfault|sanitizer' "$INTEROP_LOGS/sshd.log" |
      tail -n 10 | sed 's/^/    | /'
  fi
fi

run_scenario sshfs 300 bash "$here/sshfs.sh"

# sshfs again, served from a GlusterFS volume, and the end-to-end tests of
# requests on one file there, from the build that made the binary.
marn_tests="$(dirname "$server_binary")/tests/marn_tests"
[ -x "$marn_tests" ] || marn_tests=""
MARN_TESTS="$marn_tests" run_scenario gluster 300 bash "$here/gluster.sh"
# The end-to-end tests of writes on storage that takes writes in pieces.
MARN_TESTS="$marn_tests" run_scenario short-writes 360 bash "$here/short_writes.sh"

# --- The test user confined to a jail ---------------------------------------
# sshd refuses a ChrootDirectory unless every directory on the way to it is
# owned by root and writable by no one else; /tmp is writable by all, so
# the jail goes below the first of these that qualifies.
jail_parent() {
  local parent dir owner mode
  for parent in /run /srv /var/lib; do
    dir="$parent"
    while :; do
      read -r owner mode < <(stat -L -c '%u %a' "$dir" 2>/dev/null) || continue 2
      [ "$owner" = 0 ] && (((8#$mode & 8#022) == 0)) || continue 2
      [ "$dir" = / ] && break
      dir=$(dirname "$dir")
    done
    echo "$parent"
    return 0
  done
  return 1
}

# The jail as an administrator lays it out: root-owned directories, the
# static binary as the user's login shell, and the user's home. The user's
# keys stay outside the jail, where the user cannot change them.
make_jail() {
  local parent
  parent=$(jail_parent) || { echo "no root-owned directory for the jail"; return 1; }
  JAIL=$(mktemp -d "$parent/marn-jail.XXXXXX") || return 1
  chmod 755 "$JAIL"
  install -d -m 755 "$JAIL/bin" "$JAIL/home"
  install -m 755 "$static_binary" "$JAIL/bin/marn-sftp"
  install -d -o "$TUSER" -g "$TUSER" -m 700 "$JAIL/home/$TUSER"
  install -d -m 755 "$WORK/keys"
  install -m 644 "$KEY.pub" "$WORK/keys/$TUSER"
  usermod --home "/home/$TUSER" --shell /bin/marn-sftp "$TUSER"
}

# The zone sshd runs in; the jail has its file only in the "accounts" set-up.
ZONE=Asia/Tokyo

# The Match block as the README gives it, with the suite's paths.
chroot_config() {
  cat <<CONFIG
Match User $TUSER
  ChrootDirectory $JAIL
  ForceCommand /bin/marn-sftp
  AuthorizedKeysFile $WORK/keys/%u
  DisableForwarding yes
  PermitTTY no
  PermitUserRC no
CONFIG
}

# run_chroot SET-UP: the scenario in one set-up of the jail (chroot.sh).
run_chroot() {
  JAIL="$JAIL" JAIL_SET_UP="$1" ZONE="$ZONE" run_scenario "chroot-$1" 120 bash "$here/chroot.sh"
}

if [ "$(id -u)" -ne 0 ]; then
  skip chroot "needs root, to make a root-owned jail and start sshd"
elif [ -z "$static_binary" ]; then
  skip chroot "$server_binary is not static and there is no marn-sftp-static beside it"
elif [ -z "$TUSER" ]; then
  skip chroot "there is no test user"
elif ! make_jail >"$INTEROP_LOGS/jail.log" 2>&1; then
  fail chroot "could not lay out the jail: $(tail -n 1 "$INTEROP_LOGS/jail.log")"
elif ! TZ="$ZONE" start_sshd "$(chroot_config)"; then
  fail chroot "sshd did not start with the Match block"
  tail -n 20 "$INTEROP_LOGS/sshd.log" | sed 's/^/    | /'
else
  pass chroot
  echo "    the jail: $(cd "$JAIL" && find . | sort | tr '\n' ' ')"
  run_chroot bare
  # The administrator copies the two accounts' lines and the zone's file in.
  install -d -m 755 "$JAIL/etc" "$JAIL/usr/share/zoneinfo/${ZONE%/*}"
  grep -E "^(root|$TUSER):" /etc/passwd >"$JAIL/etc/passwd"
  grep -E "^(root|$TUSER):" /etc/group >"$JAIL/etc/group"
  chmod 644 "$JAIL/etc/passwd" "$JAIL/etc/group"
  install -m 644 "/usr/share/zoneinfo/$ZONE" "$JAIL/usr/share/zoneinfo/$ZONE"
  run_chroot accounts
  # A static shell in the jail as the login shell, which runs ForceCommand.
  rm -r "$JAIL/etc" "$JAIL/usr"
  install -m 755 /bin/busybox "$JAIL/bin/sh"
  usermod --shell /bin/sh "$TUSER"
  run_chroot shell
  stop_sshd
fi

passed=$(grep -c '^PASS ' "$INTEROP_RESULTS")
failed=$(grep -c '^FAIL ' "$INTEROP_RESULTS")
skipped=$(grep -c '^SKIP ' "$INTEROP_RESULTS")
echo "interop: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
