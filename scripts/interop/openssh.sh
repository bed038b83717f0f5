#!/usr/bin/env bash
# The OpenSSH sftp client in batch mode, through the test sshd. What each
# command did is checked on the server's side directly: the test user's home
# is a local directory.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
ssh_options

enter_work_dirs openssh

head -c 5000000 /dev/urandom >upload.bin
touch -d '2001-02-03 04:05:06' upload.bin
chmod 604 upload.bin

batch() {
  printf '%s\n' "$@" >"$local_dir/batch"
  sftp_batch "$local_dir/batch"
}

put_preserving() {
  batch "cd openssh" "put -p upload.bin"
  same_file upload.bin "$remote_dir/upload.bin"
  [ "$(stat -c '%a %Y' "$remote_dir/upload.bin")" = "$(stat -c '%a %Y' upload.bin)" ] ||
    die "put -p did not keep mode and mtime: $(stat -c '%a %Y' "$remote_dir/upload.bin")"
}

get_file() {
  batch "get openssh/upload.bin downloaded.bin"
  same_file upload.bin downloaded.bin
}

resume() {
  # A partial upload and a partial download, each finished by resuming.
  truncate -s 1234567 "$remote_dir/upload.bin"
  batch "cd openssh" "reput upload.bin"
  same_file upload.bin "$remote_dir/upload.bin"
  head -c 777777 upload.bin >partial.bin
  batch "cd openssh" "reget upload.bin partial.bin"
  same_file upload.bin partial.bin
}

long_listing() {
  batch "ls -l openssh" >listing
  cat listing
  grep -E "^-rw----r-- .* $TUSER .* 5000000 .*upload.bin\$" listing ||
    die "ls -l shows no line for upload.bin with its mode, owner and size"
}

rename() {
  batch "cd openssh" "rename upload.bin renamed.bin"
  [ -f "$remote_dir/renamed.bin" ] && [ ! -e "$remote_dir/upload.bin" ] ||
    die "rename did not move the file"
  # sftp renames over an existing target with the posix-rename extension.
  echo old >"$local_dir/old"
  batch "cd openssh" "put $local_dir/old existing" "rename renamed.bin existing"
  same_file upload.bin "$remote_dir/existing"
}

links() {
  batch "cd openssh" "ln -s existing symbolic" "ln existing hard"
  [ "$(readlink "$remote_dir/symbolic")" = existing ] ||
    die "ln -s made no link to existing: $(ls -l "$remote_dir")"
  [ "$(stat -c %i "$remote_dir/hard")" = "$(stat -c %i "$remote_dir/existing")" ] ||
    die "ln made no hard link"
}

change_mode() {
  batch "cd openssh" "chmod 640 existing"
  [ "$(stat -c %a "$remote_dir/existing")" = 640 ] ||
    die "chmod left mode $(stat -c %a "$remote_dir/existing")"
}

make_and_remove() {
  batch "cd openssh" "mkdir made" "put $local_dir/old made/file" "rm made/file" "rmdir made" \
    "rm hard" "rm symbolic"
  [ ! -e "$remote_dir/made" ] && [ ! -e "$remote_dir/hard" ] && [ ! -L "$remote_dir/symbolic" ] ||
    die "mkdir/rm/rmdir left: $(ls "$remote_dir")"
}

free_space() {
  batch "df" >df.out
  cat df.out
  # "Size Used Avail (root) %Capacity" in KiB, for the file system of the
  # home directory.
  local size
  size=$(awk '$1 == "Size" {getline; print $1}' df.out)
  local expected
  expected=$(/usr/bin/python3 -c "import os; s = os.statvfs('$THOME'); print(s.f_blocks * s.f_frsize // 1024)")
  [ "$size" = "$expected" ] || die "df shows size $size KiB, the file system has $expected KiB"
}

recursive() {
  make_tree tree
  # put -r skips symbolic links ("not a regular file").
  rm tree/link-to-numbers
  batch "cd openssh" "put -r tree"
  same_tree tree "$remote_dir/tree"
  batch "cd openssh" "get -r tree fetched"
  same_tree tree fetched
}

check openssh-put-p put_preserving
check openssh-get get_file
check openssh-reput-reget resume
check openssh-ls-l long_listing
check openssh-rename rename
check openssh-ln links
check openssh-chmod change_mode
check openssh-mkdir-rm-rmdir make_and_remove
check openssh-df free_space
check openssh-recursive recursive
exit 0
