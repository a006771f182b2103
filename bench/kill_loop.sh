#!/bin/bash
# Stress run of the kill-9 loops: runs of `sql_archiver archive --delete`
# (PostgreSQL, MariaDB InnoDB and MyISAM, SQLite), `delta_tiering tier
# --delete-original` and `qz7_watch --once --delete-original` are killed
# (SIGKILL) at random points, TRIALS times per tool and database, each kill
# followed by an ordinary run; after each, every row and file must be in its
# source or in a container that restores it exactly, nothing archived
# twice, every ledger chain verifying. CI runs the same tests with 6 trials.
#
# usage: bench/kill_loop.sh [TRIALS] [BUILD_DIR]   (TRIALS default 60, BUILD_DIR default ./build)
set -euo pipefail
TRIALS=${1:-60}
BUILD=${2:-build}
BIN="$(cd "$BUILD" && pwd)/bin"
status=0
run() {  # name binary filter
  local name=$1 exe=$2 filter=$3 t0 t1 out
  [ -x "$BIN/$exe" ] || { echo "missing $BIN/$exe (build target $exe)" >&2; exit 1; }
  t0=$(date +%s.%N)
  if out=$(QZ7_KILL_TRIALS=$TRIALS "$BIN/$exe" --gtest_filter="$filter" 2>&1); then
    verdict=ok
  else
    verdict=FAILED
    status=1
    echo "$out" | grep -E "Failure|FAILED|trial" | head -20 >&2
  fi
  t1=$(date +%s.%N)
  printf '%-28s %3d trials  %-6s %6.1f s\n' "$name" "$TRIALS" "$verdict" "$(awk "BEGIN { print $t1 - $t0 }")"
}
run "sql_archiver --delete" sql_archiver_db_tests '*KilledRunsLoseNothingAndArchiveNothingTwice*'
run "delta_tiering tier" delta_tiering_tests 'DeltaSafety.RunsKilledAtRandomPointsLoseNothing'
run "qz7_watch --delete-original" dirtools_watch_tests 'WatchProgramSafety.RunsKilledAtRandomMomentsLoseNothing'
exit $status
