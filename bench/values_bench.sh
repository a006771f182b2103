#!/bin/sh
# The value round-trip property over many more seeds than CI runs: random
# typed tables through every read path (see tests/e2e/values_as_stored.py).
#
# usage: bench/values_bench.sh [BUILD_DIR]         (BUILD_DIR default ./build)
#        SEEDS=5000 FIRST=1000 bench/values_bench.sh
set -eu
BUILD=${1:-build}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 "$(dirname "$0")/../tests/e2e/values_as_stored.py" "$BUILD/bin" "$WORK/run" property \
  --seeds "${SEEDS:-3000}" --first "${FIRST:-300}"
