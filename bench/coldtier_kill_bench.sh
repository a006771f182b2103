#!/bin/sh
# kill -9 at random points of `coldtier_http tier` runs, many more trials
# than CI runs: after each kill every file is either its Parquet file,
# unchanged, or a container that gives back its table, and the next run
# completes the tree and clears what the killed one left.
#
# usage: bench/coldtier_kill_bench.sh [BUILD_DIR] [TRIALS]   (default ./build, 60)
set -eu
BUILD=${1:-build}
TRIALS=${2:-60}
TEST="$BUILD/bin/coldtier_tier_tests"
[ -x "$TEST" ] || { echo "missing $TEST (build target coldtier_tier_tests)" >&2; exit 1; }
QZ7_TIER_KILL_TRIALS=$TRIALS "$TEST" --gtest_filter='ColdtierTier.KillNineAtRandomPointsLosesNothing' --gtest_brief=1
echo "coldtier_http tier: $TRIALS kill -9 trials, every file kept or restorable"
