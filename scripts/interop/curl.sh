#!/usr/bin/env bash
# curl's sftp:// (libssh2) through the test sshd: upload, download, a
# directory listing and curl's quote commands.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

if ! curl -V | grep -q -E '^Protocols:.* sftp( |$)'; then
  skip curl "this curl was built without sftp"
  exit 0
fi

enter_work_dirs curl
head -c 3000000 /dev/urandom >upload.bin

url="sftp://127.0.0.1:$PORT/~/curl"
curl_sftp() {
  # -u with an empty password: the key is the only credential.
  bounded curl --silent --show-error --fail --max-time 60 -u "$TUSER:" \
    --key "$KEY" --pubkey "$KEY.pub" --insecure "$@"
}

upload() {
  curl_sftp -T upload.bin "$url/upload.bin"
  same_file upload.bin "$remote_dir/upload.bin"
}

download() {
  curl_sftp -o downloaded.bin "$url/upload.bin"
  same_file upload.bin downloaded.bin
}

listing() {
  curl_sftp "$url/" >listing
  cat listing
  grep -E ' 3000000 .*upload\.bin$' listing || die "the listing shows no upload.bin"
  curl_sftp --list-only "$url/" >names
  grep -x upload.bin names || die "the name-only listing shows no upload.bin"
}

quote_commands() {
  # -Q commands run before the transfer, here a listing; they take
  # absolute paths. Every command but the symlink fails the check on any
  # error. A quote command prefixed with "*" lets curl carry on when it
  # fails: libssh2 1.10.0-3+deb12u1 (Debian 12's security update of
  # 1.10.0-3+b1) reports every SYMLINK as failed although the server made
  # the link and answered SSH_FX_OK (seen in strace of the server: the
  # symlinkat returns 0 and the STATUS reply carries code 0; the same curl
  # with the older library exits 0). The link is checked on disk instead.
  curl_sftp -Q "mkdir $remote_dir/made" -Q "rename $remote_dir/upload.bin $remote_dir/made/moved" \
    -Q "chmod 600 $remote_dir/made/moved" -Q "*symlink $remote_dir/made/moved $remote_dir/link" \
    -o /dev/null "$url/"
  [ -d "$remote_dir/made" ] || die "quote mkdir made no directory"
  [ ! -e "$remote_dir/upload.bin" ] || die "quote rename left upload.bin"
  [ "$(stat -c %a "$remote_dir/made/moved")" = 600 ] || die "quote commands did not rename and chmod"
  [ -L "$remote_dir/link" ] || die "quote symlink made no link"
  [ "$(readlink "$remote_dir/link")" = "$remote_dir/made/moved" ] ||
    die "quote symlink stored $(readlink "$remote_dir/link"), not the target as sent"
  curl_sftp -Q "rm $remote_dir/link" -Q "rm $remote_dir/made/moved" -Q "rmdir $remote_dir/made" \
    -o /dev/null "$url/"
  [ -z "$(ls -A "$remote_dir")" ] || die "rm/rmdir left: $(ls -A "$remote_dir")"
}

failing_quote_command() {
  # A failure the server reports must still reach curl as one: the rmdir
  # of a directory that does not exist fails curl's quote step (exit 21),
  # and the transfer after it does not run.
  local status=0
  curl_sftp -Q "rmdir $remote_dir/absent" -o listed "$url/" || status=$?
  [ "$status" -eq 21 ] || die "curl exited $status after the rmdir of a missing directory, not 21"
  [ ! -s listed ] || die "curl listed the directory after a failed quote command"
}

check curl-upload upload
check curl-download download
check curl-listing listing
check curl-quote quote_commands
check curl-quote-failure failing_quote_command
exit 0
