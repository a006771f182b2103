#!/bin/sh
# Parquet bridge on real Parquet files: container size against the Parquet
# file itself, against the same table rewritten by pyarrow as Parquet with
# zstd level 19, and against `zstd -19` of the table's CSV; conversion speed
# (to_qz7, and the typed read back) in MB/s of CSV text beside zstd -19's.
# Without files it generates a flights-like table (ROWS rows, default
# 2,000,000) with pyarrow.
#
# usage: bench/bridges_bench.sh [BUILD_DIR] [FILE.parquet ...]   (BUILD_DIR default /work/build-bridges)
#        ROWS=4000000 bench/bridges_bench.sh
set -eu
BUILD=${1:-/work/build-bridges}
[ $# -gt 0 ] && shift
BRIDGE="$BUILD/bin/parquet_bridge"
[ -x "$BRIDGE" ] || { echo "missing $BRIDGE (build target parquet_bridge_program)" >&2; exit 1; }
ROWS=${ROWS:-2000000}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

if [ $# -eq 0 ]; then
  python3 - "$WORK/flights.parquet" "$ROWS" <<'PY'
import datetime, random, sys
import pyarrow as pa, pyarrow.parquet as pq
path, rows = sys.argv[1], int(sys.argv[2])
rng = random.Random(2013)
carriers = ["UA", "AA", "B6", "DL", "EV", "MQ", "US", "WN", "VX", "FL", "AS", "9E", "F9", "HA", "YV", "OO"]
airports = ["EWR", "LGA", "JFK", "ATL", "ORD", "LAX", "SFO", "BOS", "MCO", "MIA", "DFW", "DEN", "SEA", "IAH",
            "CLT", "DTW", "MSP", "PHL", "BWI", "DCA", "FLL", "TPA", "SLC", "LAS", "PHX", "SAN", "RDU", "MSY"]
dist = {a: rng.randint(100, 2600) for a in airports}
tails = ["N%d%s" % (rng.randint(100, 999), rng.choice(["UA", "AA", "JB", "DL", "EV", "MQ"])) for _ in range(4000)]
base = datetime.datetime(2013, 1, 1, tzinfo=datetime.timezone.utc)
cols = {k: [] for k in ["year", "month", "day", "dep_time", "sched_dep_time", "dep_delay", "arr_time",
                        "sched_arr_time", "arr_delay", "carrier", "flight", "tailnum", "origin", "dest",
                        "air_time", "distance", "hour", "minute", "time_hour"]}
for i in range(rows):
    t = base + datetime.timedelta(minutes=i * 525600 // rows)
    sched = t.hour * 100 + t.minute
    cancelled = rng.random() < 0.02
    delay = None if cancelled else int(rng.expovariate(1 / 12)) - 5
    dest = rng.choice(airports[3:])
    air = None if cancelled else dist[dest] // 8 + rng.randint(-10, 10)
    dep = None if cancelled else (t + datetime.timedelta(minutes=delay))
    arr = None if cancelled else (dep + datetime.timedelta(minutes=air + 20))
    c = cols
    c["year"].append(t.year); c["month"].append(t.month); c["day"].append(t.day)
    c["dep_time"].append(None if dep is None else dep.hour * 100 + dep.minute)
    c["sched_dep_time"].append(sched)
    c["dep_delay"].append(None if delay is None else float(delay))
    c["arr_time"].append(None if arr is None else arr.hour * 100 + arr.minute)
    c["sched_arr_time"].append((sched + 300) % 2400)
    c["arr_delay"].append(None if delay is None else float(delay + rng.randint(-20, 20)))
    c["carrier"].append(rng.choice(carriers)); c["flight"].append(rng.randint(1, 6000))
    c["tailnum"].append(rng.choice(tails)); c["origin"].append(rng.choice(airports[:3])); c["dest"].append(dest)
    c["air_time"].append(None if air is None else float(air)); c["distance"].append(float(dist[dest]))
    c["hour"].append(t.hour); c["minute"].append(t.minute); c["time_hour"].append(t.replace(minute=0))
types = {"year": pa.int16(), "month": pa.int8(), "day": pa.int8(), "dep_time": pa.int16(),
         "sched_dep_time": pa.int16(), "arr_time": pa.int16(), "sched_arr_time": pa.int16(), "flight": pa.int32(),
         "hour": pa.int8(), "minute": pa.int8(), "time_hour": pa.timestamp("us", tz="UTC")}
table = pa.table({k: pa.array(v, types.get(k)) for k, v in cols.items()})
pq.write_table(table, path)
PY
  set -- "$WORK/flights.parquet"
fi

now() { python3 -c 'import time; print(time.time())'; }

printf '%-28s %12s %12s %12s %12s %12s %10s %10s %10s %10s %10s %10s\n' file rows parquet qz7 pq-zstd19 zstd19-csv \
  'pq/qz7' 'pqz19/qz7' 'zcsv/qz7' 'to MB/s' 'back MB/s' 'zstd MB/s'
for SRC in "$@"; do
  OUT="$WORK/t.qz7"
  T0=$(now)
  "$BRIDGE" to "$SRC" "$OUT" > "$WORK/to.log"
  T1=$(now)
  "$BRIDGE" from "$OUT" "$WORK/t.csv" > /dev/null
  T2=$(now)
  zstd -19 -T1 -q -c "$WORK/t.csv" > "$WORK/t.csv.zst"
  T3=$(now)
  python3 - "$SRC" "$WORK/z19.parquet" "$OUT" "$WORK/t.csv" "$WORK/t.csv.zst" "$T0" "$T1" "$T2" "$T3" "$BUILD" <<'PY'
import os, sys, time
import pyarrow.parquet as pq
src, z19, qz7, csv, zst = sys.argv[1:6]
t0, t1, t2, t3 = map(float, sys.argv[6:10])
table = pq.read_table(src)
pq.write_table(table, z19, compression="zstd", compression_level=19)
sizes = {k: os.path.getsize(p) for k, p in [("pq", src), ("z19", z19), ("qz7", qz7), ("csv", csv), ("zst", zst)]}
mb = sizes["csv"] / 1e6
print("%-28s %12s %12s %12s %12s %12s %9.2fx %9.2fx %9.2fx %10.2f %10.2f %10.2f" % (
    os.path.basename(src)[:28], f"{table.num_rows:,}", f"{sizes['pq']:,}", f"{sizes['qz7']:,}", f"{sizes['z19']:,}",
    f"{sizes['zst']:,}", sizes["pq"] / sizes["qz7"], sizes["z19"] / sizes["qz7"], sizes["zst"] / sizes["qz7"],
    mb / (t1 - t0), mb / (t2 - t1), mb / (t3 - t2)))
PY
done
echo "(ratios > 1.00x: the container is smaller; MB/s counted on the table's CSV text; back = container to CSV)"
