#!/usr/bin/env bash
# Builds marn-sftp and runs every test: once in a plain build, once under
# AddressSanitizer with UndefinedBehaviorSanitizer, and once under
# ThreadSanitizer. The last build uses clang, which also checks the locking
# annotations (-Wthread-safety). Then the end-to-end tests once more with
# their servers under valgrind's memcheck, each fuzz target for a minute,
# and the real clients.
set -euo pipefail

cd "$(dirname "$0")/.."

run_suite() {
  local build_dir="$1"
  shift
  echo "== $build_dir"
  scripts/setup.sh "$build_dir" "$@"
  (cd "$build_dir" && ctest --output-on-failure --timeout 300 -j2)
}

run_suite build
scripts/package-test.sh
run_suite build-asan -DMARN_SANITIZE_ADDRESS=ON
run_suite build-tsan -DMARN_SANITIZE_THREAD=ON -DCMAKE_CXX_COMPILER=clang++

# Every server that the end-to-end tests start, under valgrind's memcheck.
scripts/valgrind.sh

# libFuzzer targets, a minute each (scripts/fuzz.sh; see the README).
echo "== fuzz"
scripts/fuzz.sh

# Real clients (OpenSSH sftp, curl, rclone, lftp, paramiko, sshfs with fio,
# tar and git) against the plain build, through the system's sshd.
echo "== interop"
bash scripts/interop/run.sh build/marn-sftp
