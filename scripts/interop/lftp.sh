#!/usr/bin/env bash
# lftp's sftp:// through the test sshd (lftp runs ssh itself and speaks
# sftp over it): put, get, ls, mirror both ways, and its name and mode
# commands.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

enter_work_dirs lftp
head -c 2000000 /dev/urandom >upload.bin
make_tree tree

# lftp_run COMMAND...: one lftp session that runs the commands in order and
# stops at the first that fails.
lftp_run() {
  {
    echo "set sftp:connect-program \"ssh -a -x -F /dev/null -i $KEY -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR\""
    echo "set net:max-retries 1"
    echo "set net:timeout 20"
    echo "set cmd:fail-exit yes"
    echo "set xfer:clobber yes"
    echo "open -u $TUSER, sftp://127.0.0.1:$PORT"
    echo "cd lftp"
    printf '%s\n' "$@"
  } >session.lftp
  bounded lftp -f session.lftp
}

put_and_get() {
  lftp_run "put upload.bin" "get upload.bin -o downloaded.bin"
  same_file upload.bin "$remote_dir/upload.bin"
  same_file upload.bin downloaded.bin
}

listing() {
  lftp_run "cls -l" "ls" >listing
  cat listing
  grep -E ' 2000000 .*upload\.bin$' listing || die "ls shows no upload.bin with its size"
}

mirror() {
  lftp_run "mirror -R tree tree" "mirror tree down"
  same_tree tree "$remote_dir/tree"
  same_tree tree down
}

manage() {
  lftp_run "mkdir made" "mv upload.bin made/moved" "chmod 600 made/moved"
  [ "$(stat -c %a "$remote_dir/made/moved")" = 600 ] || die "mv and chmod did not take"
  lftp_run "rm made/moved" "rmdir made"
  [ ! -e "$remote_dir/made" ] && [ ! -e "$remote_dir/upload.bin" ] ||
    die "mkdir/mv/rm/rmdir left: $(ls -A "$remote_dir")"
}

check lftp-put-get put_and_get
check lftp-ls listing
check lftp-mirror mirror
check lftp-mv-chmod-rm manage
exit 0
