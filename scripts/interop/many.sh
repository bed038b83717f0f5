#!/usr/bin/env bash
# Many connections at once: 32 OpenSSH sftp clients through the test sshd,
# each uploading its own 8 MiB random file and downloading it again. Every
# uploaded and downloaded copy must equal its original.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
ssh_options

clients=32
enter_work_dirs many

# One 8 MiB random file per client, from one read of /dev/urandom.
head -c $((clients * 8 * 1024 * 1024)) /dev/urandom |
  split -a 2 -d -b 8M - original-

many_clients() {
  local index pids=() failed=0
  for index in $(seq -w 0 $((clients - 1))); do
    printf '%s\n' "put original-$index many/$index" "get many/$index copy-$index" >"batch-$index"
    sftp_batch "batch-$index" >"client-$index.log" 2>&1 &
    pids+=($!)
  done
  index=0
  for pid in "${pids[@]}"; do
    if ! wait "$pid"; then
      echo "client $index failed: $(tail -n 3 "client-$(printf %02d "$index").log" | tr '\n' ' ')"
      failed=1
    fi
    index=$((index + 1))
  done
  [ "$failed" -eq 0 ] || die "some of the $clients clients failed"
  for index in $(seq -w 0 $((clients - 1))); do
    cmp "original-$index" "$remote_dir/$index" || die "the upload of client $index differs"
    cmp "original-$index" "copy-$index" || die "the download of client $index differs"
  done
}

check many-connections-32x8MiB many_clients
exit 0
