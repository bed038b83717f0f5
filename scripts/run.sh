#!/usr/bin/env bash
# Builds marn-sftp and opens an interactive session of the OpenSSH sftp
# client on it, serving the local file system as the current user.
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
exec sftp -D "$PWD/build/marn-sftp" "$@"
