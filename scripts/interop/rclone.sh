#!/usr/bin/env bash
# rclone's sftp backend through the test sshd: a tree up and down, check,
# lsjson, about and delete.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

enter_work_dirs rclone

# shell_type none keeps rclone from running commands (md5sum, df) over ssh:
# everything goes through the sftp subsystem. Without known_hosts_file the
# host key is not checked.
cat >rclone.conf <<CONFIG
[marn]
type = sftp
host = 127.0.0.1
port = $PORT
user = $TUSER
key_file = $KEY
shell_type = none
CONFIG

rc() {
  bounded rclone --config "$local_dir/rclone.conf" --retries 1 --low-level-retries 1 "$@"
}

make_tree tree
# rclone copies no symbolic links unless told to; the tree keeps to files.
rm tree/link-to-numbers

copy_up_and_down() {
  rc copy tree marn:rclone/tree
  # rclone makes no empty directories on the way up.
  mkdir -p "$remote_dir/tree/empty dir"
  same_tree tree "$remote_dir/tree"
  rc copy marn:rclone/tree down
  mkdir -p "down/empty dir"
  same_tree tree down
}

compare() {
  # Without remote hashes, --download compares the contents byte by byte.
  rc check --download tree marn:rclone/tree
  # rclone's report is the check here, so it must also see a difference:
  # one byte changed on the server's side, past rclone, must fail it.
  local changed="$remote_dir/tree/sub/medium.bin"
  cp -p "$changed" "$local_dir/medium.saved"
  printf 'X' | dd of="$changed" bs=1 seek=1000 conv=notrunc status=none
  # The byte may have been an X already.
  if cmp -s "$changed" "$local_dir/medium.saved"; then
    printf 'Y' | dd of="$changed" bs=1 seek=1000 conv=notrunc status=none
  fi
  if rc check --download tree marn:rclone/tree; then
    die "rclone check found no difference after a byte of sub/medium.bin changed"
  fi
  cp -p "$local_dir/medium.saved" "$changed"
}

list_json() {
  rc lsjson -R --files-only marn:rclone/tree >listing.json
  /usr/bin/python3 - tree listing.json <<'PY'
import json, os, sys
from datetime import datetime
root, listing = sys.argv[1], sys.argv[2]
entries = {e["Path"]: e for e in json.load(open(listing))}
expected = {}
for directory, _, files in os.walk(root):
    for name in files:
        path = os.path.join(directory, name)
        expected[os.path.relpath(path, root)] = os.stat(path)
if set(entries) != set(expected):
    sys.exit(f"lsjson lists {sorted(entries)}, the tree has {sorted(expected)}")
for path, st in expected.items():
    entry = entries[path]
    if entry["Size"] != st.st_size:
        sys.exit(f"{path}: lsjson size {entry['Size']}, file size {st.st_size}")
    # rclone keeps the modification time, in whole seconds over sftp.
    mtime = datetime.fromisoformat(entry["ModTime"].replace("Z", "+00:00")).timestamp()
    if int(mtime) != int(st.st_mtime):
        sys.exit(f"{path}: lsjson time {entry['ModTime']}, file time {int(st.st_mtime)}")
PY
}

about() {
  rc about --json marn: >about.json
  cat about.json
  /usr/bin/python3 - "$THOME" about.json <<'PY'
import json, os, sys
home, about = sys.argv[1], json.load(open(sys.argv[2]))
st = os.statvfs(home)
total = st.f_blocks * st.f_frsize
if about.get("total") != total:
    sys.exit(f"about reports total {about.get('total')}, the file system has {total}")
PY
}

delete() {
  rc delete marn:rclone/tree
  [ -z "$(find "$remote_dir/tree" -type f)" ] || die "delete left files: $(find "$remote_dir/tree" -type f)"
  rc rmdirs marn:rclone/tree
  [ ! -e "$remote_dir/tree" ] || die "rmdirs left: $(find "$remote_dir/tree")"
}

check rclone-copy copy_up_and_down
check rclone-check compare
check rclone-lsjson list_json
check rclone-about about
check rclone-delete delete
exit 0
