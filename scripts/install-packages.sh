#!/usr/bin/env bash
# Installs those of the Debian packages named on the command line that are
# missing, waiting for the package lock while another apt-get runs.
# Usage: scripts/install-packages.sh package...
set -euo pipefail

missing=()
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
((${#missing[@]})) || exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
apt=($sudo apt-get -o DPkg::Lock::Timeout=600 -q)
"${apt[@]}" update
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y "${missing[@]}"
