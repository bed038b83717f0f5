#!/usr/bin/env bash
# Installs what building and testing marn-sftp needs, when it is missing,
# and builds it. Usage: scripts/setup.sh [build-dir [cmake options...]]
set -euo pipefail

cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libseccomp-dev \
  openssh-client tzdata

build_dir="${1:-build}"
shift || true
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
ninja -C "$build_dir"
