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
  # absolute paths.
  curl_sftp -Q "mkdir $remote_dir/made" -Q "rename $remote_dir/upload.bin $remote_dir/made/moved" \
    -Q "chmod 600 $remote_dir/made/moved" -Q "symlink $remote_dir/made/moved $remote_dir/link" \
    -o /dev/null "$url/"
  [ "$(stat -c %a "$remote_dir/made/moved")" = 600 ] || die "quote commands did not rename and chmod"
  [ "$(readlink "$remote_dir/link")" = "$remote_dir/made/moved" ] || die "quote symlink made no link"
  curl_sftp -Q "rm $remote_dir/link" -Q "rm $remote_dir/made/moved" -Q "rmdir $remote_dir/made" \
    -o /dev/null "$url/"
  [ -z "$(ls -A "$remote_dir")" ] || die "rm/rmdir left: $(ls -A "$remote_dir")"
}

check curl-upload upload
check curl-download download
check curl-listing listing
check curl-quote quote_commands
exit 0
