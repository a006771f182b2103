#!/bin/sh
# Delta Lake tiering on a generated table (written by the deltalake package):
# Parquet bytes before and container bytes after `delta_tiering tier
# --delete-original`, tiering and rehydration speed in MB/s of Parquet, and
# side by side the peers a cold copy of the same files could use instead:
# each file rewritten by pyarrow as Parquet with zstd level 19, and
# `zstd -19` of the Parquet files.
#
# usage: bench/delta_bench.sh [MB] [BUILD_DIR]    (MB of Parquet to generate, default 10;
#                                                   BUILD_DIR default ./build)
#        bench/delta_bench.sh 300                  (a few hundred MB: tiering runs for a long while)
set -eu
MB=${1:-10}
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${2:-$HERE/build}
TOOL="$BUILD/bin/delta_tiering"
FIXTURES="$HERE/apps/tiering/delta_tiering/tests/delta_fixtures.py"
[ -x "$TOOL" ] || { echo "missing $TOOL (build target delta_tiering)" >&2; exit 1; }
command -v zstd >/dev/null || { echo "missing zstd" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
T="$WORK/table"

now() { python3 -c 'import time; print(time.time())'; }
sum_bytes() { find "$T" -path "$T/_delta_log" -prune -o -type f -name "$1" -printf '%s\n' | awk '{s+=$1} END {print s+0}'; }
mbps() { python3 -c "import sys; b,t=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (b/1e6/max(t,1e-9)))" "$1" "$2"; }
ratio() { python3 -c "import sys; print('%.3fx' % (float(sys.argv[1])/max(float(sys.argv[2]),1)))" "$1" "$2"; }

echo "generating a table of about $MB MB of Parquet ..."
python3 "$FIXTURES" generate "$T" "$MB" >/dev/null
FILES=$(find "$T" -path "$T/_delta_log" -prune -o -type f -name '*.parquet' -print | wc -l)
BEFORE=$(sum_bytes '*.parquet')

# Peers on copies of the same files.
PEER="$WORK/peer"; mkdir -p "$PEER"
t0=$(now)
python3 - "$T" "$PEER" <<'PY'
import os, sys
import pyarrow.parquet as pq
src, out = sys.argv[1], sys.argv[2]
for f in os.listdir(src):
    if f.endswith(".parquet"):
        pq.write_table(pq.read_table(os.path.join(src, f)), os.path.join(out, f), compression="zstd",
                       compression_level=19)
PY
t1=$(now)
PQZ=$(find "$PEER" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
PQZ_T=$(python3 -c "print($t1-$t0)")
rm -rf "$PEER"; mkdir -p "$PEER"
t0=$(now)
for f in $(find "$T" -path "$T/_delta_log" -prune -o -type f -name '*.parquet' -print); do
  zstd -q -19 -T1 -c "$f" > "$PEER/$(basename "$f").zst"
done
t1=$(now)
ZST=$(find "$PEER" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
ZST_T=$(python3 -c "print($t1-$t0)")
rm -rf "$PEER"

t0=$(now)
"$TOOL" tier "$T" --delete-original > "$WORK/tier.log"
t1=$(now)
TIER_T=$(python3 -c "print($t1-$t0)")
AFTER=$(( $(sum_bytes '*.qz7') + $(sum_bytes '*.qz7.schema.json') ))

t0=$(now)
"$TOOL" rehydrate "$T" > "$WORK/rehydrate.log"
t1=$(now)
RE_T=$(python3 -c "print($t1-$t0)")
REHYD=$(sum_bytes '*.parquet')

echo "data files                 : $FILES"
echo "Parquet bytes before       : $BEFORE"
echo "container bytes after      : $AFTER  (Parquet / containers $(ratio "$BEFORE" "$AFTER"))"
echo "Parquet zstd-19 rewrite    : $PQZ  (containers / peer $(ratio "$AFTER" "$PQZ"))"
echo "zstd -19 of the Parquet    : $ZST  (containers / peer $(ratio "$AFTER" "$ZST"))"
echo "tiering MB/s               : $(mbps "$BEFORE" "$TIER_T")  (${TIER_T%.*} s; Parquet zstd-19 rewrite $(mbps "$BEFORE" "$PQZ_T") MB/s, zstd -19 $(mbps "$BEFORE" "$ZST_T") MB/s)"
echo "rehydration MB/s           : $(mbps "$BEFORE" "$RE_T")  (${RE_T%.*} s; $REHYD bytes of Parquet written)"
grep '^== ' "$WORK/tier.log" "$WORK/rehydrate.log" | sed 's/^[^:]*://'
