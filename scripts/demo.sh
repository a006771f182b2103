#!/usr/bin/env bash
# From a clone to a queried container: installs what the programs need
# (scripts/setup.sh, not the tests' extras), builds only the programs the
# demo runs (Release, -DQZ7_TESTS=OFF, into build-demo/), then compresses the
# bundled sample, restores and compares it, and queries a bundled CSV kept as
# a queryable container, with a filter and with SQL.
#
#   scripts/demo.sh                  set up, build and run
#   scripts/demo.sh --build-only DIR configure and build the demo's programs in DIR
set -euo pipefail
cd "$(dirname "$0")/.."

# What the demo runs: the qz7 program (its codecs and the queryable reader
# are linked in) and the SQL front end it opens for `qz7 sql`.
DEMO_TARGETS=(qz7 qz7_sql)

demo_build() {
  local dir=$1
  # No test binaries.
  mkdir -p "$dir"
  # The compilers' output goes to a log, shown only when the build fails.
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQZ7_TESTS=OFF &&
         cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "${DEMO_TARGETS[@]}"; } >"$dir/demo-build.log" 2>&1; then
    tail -40 "$dir/demo-build.log" >&2
    echo "error: the demo's build failed (whole log: $dir/demo-build.log)" >&2
    return 1
  fi
}

if [ "${1:-}" = "--build-only" ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/demo.sh --build-only DIR" >&2; exit 2; }
  demo_build "$2"
  exit 0
fi

scripts/setup.sh
echo "== building the demo's programs (Release, no tests) into build-demo/"
demo_build build-demo
qz7=build-demo/bin/qz7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== compress, restore and compare samples/events.ndjson"
"$qz7" compress auto samples/events.ndjson "$work/events.qz7" >/dev/null
"$qz7" decompress "$work/events.qz7" "$work/events.ndjson" >/dev/null
cmp samples/events.ndjson "$work/events.ndjson"
echo "round trip identical: $(wc -c < samples/events.ndjson) bytes -> $(wc -c < "$work/events.qz7") bytes"

echo "== a queryable container of tests/data/csv/airports.csv"
# Row groups of 512 rows, so the zone maps let a query skip most of them;
# kept queryable even where a plain xz container would be smaller.
"$qz7" compress qcolumnar tests/data/csv/airports.csv "$work/airports.qz7" --row-group 512 --keep-queryable >/dev/null
echo "$(wc -c < tests/data/csv/airports.csv) bytes -> $(wc -c < "$work/airports.qz7") bytes"

echo "== qz7 query: airports in Alaska north of latitude 70"
# The statistics line goes to standard error, after the rows.
"$qz7" query "$work/airports.qz7" --eq state:AK --where latitude:70:90 --select iata,name,latitude --limit 10 2>&1

echo "== qz7 sql: the same question in SQL"
"$qz7" sql "$work/airports.qz7" "SELECT iata, name, latitude WHERE state = 'AK' AND latitude >= 70" 2>&1
