#!/usr/bin/env bash
# The OpenSSH sftp client through the test sshd, for a user whom a Match
# block confines to a jail (ChrootDirectory) holding the static marn-sftp
# and the user's home. What each command did is checked in the jail on the
# host.
#
# run.sh lays out the jail and sets JAIL, JAIL_SET_UP and ZONE. Set-ups:
#   bare      only bin/marn-sftp, the user's login shell, and home/<user>;
#   accounts  the same, with etc/passwd, etc/group and the zone files copied
#             in;
#   shell     a static shell as bin/sh, the user's login shell, which sshd
#             gives the ForceCommand.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
ssh_options

: "${JAIL:?}" "${JAIL_SET_UP:?}" "${ZONE:?}"
name="chroot-$JAIL_SET_UP"
home="/home/$TUSER"
local_dir="$WORK/$name"
remote_dir="$JAIL$home"
mkdir -p "$local_dir"
cd "$local_dir" || exit 1

batch() {
  printf '%s\n' "$@" >"$local_dir/batch"
  sftp_batch "$local_dir/batch"
}

# With the account files in the jail, listings name owners and groups; in a
# bare jail only the user's own name is known (sshd sets USER), the rest
# shows as numbers. Dates are in sshd's zone (TZ) only where the jail holds
# the zone's file, else in UTC.
if [ "$JAIL_SET_UP" = accounts ]; then
  root_owner="root     root    "
  user_group="$TUSER"
  listing_zone="$ZONE"
else
  root_owner="0        0       "
  user_group="$(id -g "$TUSER")"
  listing_zone=UTC
fi

start_directory() {
  batch "pwd" >pwd.out
  cat pwd.out
  grep -qx "Remote working directory: $home" pwd.out ||
    die "the start directory is not $home"
}

# The root of the listing is the jail: its entries and nothing of the host.
root_is_the_jail() {
  batch "ls -la /" >root.out
  cat root.out
  local expected seen
  expected="$(cd "$JAIL" && ls -A | sort | tr '\n' ' ')"
  seen="$(awk '!/^sftp>/ && $NF != "." && $NF != ".." { print $NF }' root.out | sort | tr '\n' ' ')"
  [ "$seen" = "$expected" ] || die "ls / shows '$seen', the jail holds '$expected'"
  grep -E "^drwxr-xr-x +[0-9]+ $root_owner .* home\$" root.out ||
    die "ls -l / does not show home owned by '$root_owner'"
}

transfer() {
  head -c 4194309 /dev/urandom >upload.bin
  batch "put upload.bin" "get upload.bin downloaded.bin"
  same_file upload.bin "$remote_dir/upload.bin"
  same_file upload.bin downloaded.bin
}

own_files_listed() {
  # An hour ago: shown with its time of day, which tells the zones apart.
  local stamp=$(($(date +%s) - 3600))
  touch -d "@$stamp" "$remote_dir/upload.bin"
  batch "ls -l" >home.out
  cat home.out
  local when
  when="$(LC_ALL=C TZ="$listing_zone" date -d "@$stamp" '+%b %-d %H:%M')"
  grep -E "^-rw-r--r-- +1 $TUSER +$user_group +4194309 $when upload.bin\$" home.out ||
    die "no line for upload.bin with owner $TUSER, group $user_group and time $when ($listing_zone)"
}

change_names() {
  batch "rename upload.bin renamed.bin" "mkdir made" "mkdir gone" "rename renamed.bin made/moved.bin" \
    "rmdir gone" "put upload.bin made/second.bin" "rm made/second.bin"
  [ ! -e "$remote_dir/upload.bin" ] && [ ! -e "$remote_dir/gone" ] &&
    [ ! -e "$remote_dir/made/second.bin" ] || die "rename/rmdir/rm left: $(ls -R "$remote_dir")"
  same_file upload.bin "$remote_dir/made/moved.bin"
  [ "$(stat -c %U "$remote_dir/made")" = "$TUSER" ] || die "made is not owned by $TUSER"
  batch "rm made/moved.bin" "rmdir made"
  [ -z "$(ls -A "$remote_dir")" ] || die "the home still holds: $(ls -A "$remote_dir")"
}

check "$name-pwd" start_directory
check "$name-ls-root" root_is_the_jail
check "$name-put-get" transfer
check "$name-ls-l" own_files_listed
check "$name-rename-mkdir-rmdir-rm" change_names
exit 0
