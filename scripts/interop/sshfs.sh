#!/usr/bin/env bash
# sshfs without ssh: sshfs starts the server itself through ssh_command, a
# wrapper that drops the ssh arguments and runs marn-sftp, and mounts a
# directory of the suite. On the mount: fio with data verification, cp -a of
# a tree, a tar round trip and a git repository.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

served="$WORK/sshfs-served"
mount_point="$WORK/mnt"
local_dir="$WORK/sshfs"
mkdir -p "$served" "$mount_point" "$local_dir"

if [ ! -c /dev/fuse ]; then
  skip sshfs "/dev/fuse is missing"
  exit 0
fi

trap 'unmount_direct_sshfs "$mount_point"; rm -f "$WORK/sshfs.pid"' EXIT
trap 'exit 143' TERM INT HUP

mount_direct_sshfs "$served" "$mount_point" "$local_dir" "$INTEROP_LOGS/sshfs.log"
# For run.sh's cleanup, should this scenario be killed before its own.
echo "$sshfs_pid" >"$WORK/sshfs.pid"
if ! mountpoint -q "$mount_point"; then
  reason=$(grep -v '^[[:space:]]*$' "$INTEROP_LOGS/sshfs.log" | tail -n 1)
  if grep -q -i -E 'fuse: device not found|/dev/fuse|Operation not permitted|fusermount' \
    "$INTEROP_LOGS/sshfs.log"; then
    skip sshfs "FUSE is not usable here: $reason"
  else
    fail sshfs-mount "the mount did not appear: ${reason:-sshfs said nothing}"
    sed 's/^/    | /' "$INTEROP_LOGS/sshfs.log" | tail -n 20
  fi
  exit 0
fi
pass sshfs-mount

# What cp -a keeps besides contents: names, types, modes, sizes and link
# targets.
shape() {
  (
    cd "$1" || exit 1
    {
      find . ! -type d -printf '%p %y %m %s %l\n'
      find . -type d -printf '%p %y %m\n'
    } | sort
  )
}

# Whole-second modification times. Left out: the times of links, and of the
# file the tree's link names. sshfs sets a link's times with SETSTAT, which
# acts on the file the link names (version 3 of the protocol has no request
# that leaves a link alone), so that file takes the link's times.
mtimes() {
  (
    cd "$1" || exit 1
    find . ! -type l ! -path ./sub/numbers.txt -printf '%p %TY-%Tm-%Td %TH:%TM:%TS\n' |
      sed -E 's/\.[0-9]+$//' | sort
  )
}

copy_tree_with_links_and_times() {
  make_tree "$local_dir/tree"
  ln "$local_dir/tree/sub/medium.bin" "$local_dir/tree/hard-link"
  # Files whose times cp -a must set back after writing them.
  mkdir "$local_dir/tree/dated"
  local index
  for index in $(seq 40); do
    head -c $((100000 + index * 4099)) /dev/urandom >"$local_dir/tree/dated/$index"
  done
  touch -d '2011-12-13 14:15:16' "$local_dir/tree/dated"/* "$local_dir/tree/sub/medium.bin" \
    "$local_dir/tree/other" "$local_dir/tree/dated"
  cp -a "$local_dir/tree" "$mount_point/tree"
  same_tree "$local_dir/tree" "$mount_point/tree"
  # And the same on the server's side, past the client's caches.
  same_tree "$local_dir/tree" "$served/tree"
  diff <(shape "$local_dir/tree") <(shape "$served/tree") ||
    die "cp -a did not keep names, modes, sizes or links"
  [ "$(stat -c %i "$served/tree/hard-link")" = "$(stat -c %i "$served/tree/sub/medium.bin")" ] ||
    die "cp -a made no hard link"
}

copied_times() {
  # sshfs writes without waiting for the replies, then sets the times: the
  # server must apply the writes first.
  diff <(mtimes "$local_dir/tree") <(mtimes "$served/tree") ||
    die "cp -a did not keep the modification times"
}

tar_round_trip() {
  tar -C "$local_dir/tree" -cf "$mount_point/tree.tar" .
  mkdir "$local_dir/from-tar"
  tar -C "$local_dir/from-tar" -xf "$mount_point/tree.tar"
  same_tree "$local_dir/tree" "$local_dir/from-tar"
  # Extracting onto the mount as well, without times and owners: tar may
  # make the link before the file it names, and setting a link's times or
  # owner through sshfs acts on the file it names (see mtimes above),
  # which fails while that file does not exist.
  mkdir "$mount_point/from-tar"
  tar -C "$mount_point/from-tar" --touch --no-same-owner -xf "$mount_point/tree.tar"
  same_tree "$local_dir/tree" "$served/from-tar"
}

git_repository() {
  local repo="$mount_point/repo"
  local git=(git -c user.name=Interop -c user.email=interop@example.invalid
    -c init.defaultBranch=main -c safe.directory='*')
  mkdir "$repo"
  cp -r "$local_dir/tree/sub" "$repo/"
  echo "first" >"$repo/notes.txt"
  (
    cd "$repo" || exit 1
    bounded "${git[@]}" init -q
    bounded "${git[@]}" add -A
    bounded "${git[@]}" commit -q -m "first"
    echo "second" >>notes.txt
    bounded "${git[@]}" commit -q -a -m "second"
    bounded "${git[@]}" gc -q
    bounded "${git[@]}" fsck --strict
    [ "$("${git[@]}" rev-list --count HEAD)" = 2 ] || die "the history has not two commits"
    [ -z "$("${git[@]}" status --porcelain)" ] || die "the work tree is not clean"
  )
  # The repository, read from the server's side.
  git -c safe.directory='*' -C "$served/repo" log --oneline
  bounded git -c safe.directory='*' clone -q "$served/repo" "$local_dir/clone"
  same_file "$served/repo/notes.txt" "$local_dir/clone/notes.txt"
}

appended_lines() {
  # sshfs opens a file that is appended to with SSH_FXF_APPEND and writes at
  # the size it last saw; a line added past it meanwhile, as by another
  # mount, must stay, with each new line at the end.
  printf 'first\n' >"$served/log"
  printf 'second\n' >>"$mount_point/log"
  printf 'third\n' >>"$served/log"
  printf 'fourth\n' >>"$mount_point/log"
  [ "$(cat "$served/log")" = "$(printf 'first\nsecond\nthird\nfourth')" ] ||
    die "lines appended through sshfs and past it: $(tr '\n' ' ' <"$served/log")"
  rm "$mount_point/log"
}

check sshfs-fio-verify fio_verify "$mount_point" "$mount_point" "$local_dir"
check sshfs-append appended_lines
check sshfs-cp-a copy_tree_with_links_and_times
check sshfs-cp-a-times copied_times
check sshfs-tar tar_round_trip
check sshfs-git git_repository
exit 0
