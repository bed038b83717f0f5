#!/usr/bin/env bash
# Builds marn-sftp and runs every test: once in a plain build, once against
# the static build that chroot jails hold, once under AddressSanitizer with
# UndefinedBehaviorSanitizer, and once under ThreadSanitizer. The last build
# uses clang, which also checks the locking annotations (-Wthread-safety).
# The package check builds the README's release recipe. Then the end-to-end
# tests once more with their servers under valgrind's memcheck, each fuzz
# target for a minute, and the real clients, the last of them through sshd
# for a user confined to a chroot jail.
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
# The static build, in Release as the package ships it; every test, the
# OpenSSH client tests included, runs the static binary.
run_suite build-static -DCMAKE_BUILD_TYPE=Release -DMARN_STATIC=ON
if ldd build-static/marn-sftp >/dev/null 2>&1; then
  echo "build-static/marn-sftp loads shared libraries" >&2
  exit 1
fi
run_suite build-asan -DMARN_SANITIZE_ADDRESS=ON
run_suite build-tsan -DMARN_SANITIZE_THREAD=ON -DCMAKE_CXX_COMPILER=clang++

# Every server that the end-to-end tests start, under valgrind's memcheck.
scripts/valgrind.sh

# libFuzzer targets, a minute each (scripts/fuzz.sh; see the README).
echo "== fuzz"
scripts/fuzz.sh

# Real clients (OpenSSH sftp, curl, rclone, lftp, paramiko, sshfs with fio,
# tar and git, sshfs on a GlusterFS volume) against the plain build, through
# the system's sshd; then the OpenSSH client for a user in a chroot jail with
# build/marn-sftp-static.
echo "== interop"
bash scripts/interop/run.sh build/marn-sftp
