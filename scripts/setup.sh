#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; skips apt
# entirely when everything is already there.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libboost-dev libsqlite3-dev libfreeimage-dev libssl-dev
  libgtest-dev libgmock-dev
  sqlite3 curl chromium
)
bash "$(dirname "$0")/install.sh" "${packages[@]}"
