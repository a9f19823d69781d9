#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

# The concurrency tests, built once more with AddressSanitizer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISTREL_SANITIZE=ON >/dev/null
cmake --build build-asan --parallel 2
(cd build-asan && ctest --output-on-failure --timeout 300)

# Everything, the plain build.
cd build
ctest --output-on-failure --parallel 2 --timeout 300
