#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/build.sh

# The concurrency and fuzz tests, built once more with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/); the concurrency tests also with
# ThreadSanitizer (build-tsan/). QProcess forks from a threaded process, which
# ThreadSanitizer only allows when told.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 suppressions=$PWD/tests/tsan.supp"
for sanitizer in address thread; do
  dir="build-${sanitizer:0:1}san"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISTREL_SANITIZE="$sanitizer" >/dev/null
  cmake --build "$dir" --parallel 2
  (cd "$dir" && ctest --output-on-failure --timeout 300)
done

# Everything, the plain build.
cd build
ctest --output-on-failure --parallel 2 --timeout 300
