#!/usr/bin/env bash
# Installs the build dependencies from Debian's archive. Safe to run again.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang lld python3 git pkg-config
      libboost-dev libboost-system-dev libboost-filesystem-dev
      libboost-program-options-dev libboost-date-time-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
