#!/usr/bin/env bash
# Sets up, builds the program alone (no tests, no benchmarks) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh vistrel
exec build/bin/vistrel
