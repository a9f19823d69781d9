#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (the program and
# everything that ships beside it end up in build/bin). Usage: scripts/build.sh
# [TARGET...]: only those targets (and what they need), else everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --parallel 2 --target "$@"
else
  cmake --build build --parallel 2
fi
