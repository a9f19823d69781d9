#!/usr/bin/env bash
# Installs the Debian packages that building and running need, and with --tests
# those the tests need too; skips apt entirely when everything is already there.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libboost-dev libsqlite3-dev libfreeimage-dev libssl-dev
  sqlite3
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(libgtest-dev libgmock-dev curl chromium dpkg-dev shellcheck logrotate)
fi
bash "$(dirname "$0")/install.sh" "${packages[@]}"
