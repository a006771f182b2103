#!/bin/sh
# Queryable container on a generated 1,000,000-row table sorted by a
# timestamp column: container size against xz -9 and zstd -19 of the CSV,
# and the share of the file a 0.1% range scan on the timestamp reads
# (must stay at or below 5%).
#
# usage: bench/queryable_bench.sh [BUILD_DIR] [ROWS]   (defaults /work/build-query, 1000000)
set -eu
BUILD=${1:-/work/build-query}
ROWS=${2:-1000000}
TOOL="$BUILD/bin/qz7_queryable_tool"
[ -x "$TOOL" ] || { echo "missing $TOOL (build target qz7_queryable_tool)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
CSV="$WORK/events.csv"

python3 - "$CSV" "$ROWS" <<'PY'
import random, sys
path, rows = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240101)
hosts = ["web-%02d" % i for i in range(40)]
paths = ["/", "/login", "/api/v1/items", "/api/v1/orders", "/static/app.js", "/health", "/search"]
ts = 1704067200000
with open(path, "w") as f:
    f.write("ts,host,method,path,status,bytes,latency_ms,user\n")
    for i in range(rows):
        ts += rng.randint(0, 60)
        status = rng.choice([200] * 40 + [201, 204, 301, 304, 400, 401, 403, 404, 500, 503])
        f.write("%d,%s,%s,%s,%d,%d,%.2f,u%d\n" % (
            ts, rng.choice(hosts), rng.choice(["GET"] * 8 + ["POST", "PUT"]), rng.choice(paths), status,
            rng.randint(0, 50000), rng.lognormvariate(3, 0.8), rng.randint(1, 20000)))
PY

CSV_BYTES=$(wc -c < "$CSV")
OUT="$WORK/events.qz7"
PACK=$("$TOOL" pack qcolumnar "$CSV" "$OUT" --stream)
QZ7_BYTES=$(wc -c < "$OUT")
XZ_BYTES=$(xz -9 -T1 -c "$CSV" | wc -c)
ZSTD_BYTES=$(zstd -19 -q -c "$CSV" | wc -c)

# A window on the timestamp holding 0.1% of the rows, taken from the middle.
read LO HI <<EOF2
$(python3 - "$CSV" "$ROWS" <<'PY'
import sys
path, rows = sys.argv[1], int(sys.argv[2])
want = max(1, rows // 1000)
start = rows // 2
with open(path) as f:
    next(f)
    for i, line in enumerate(f):
        if i == start: lo = line.split(",", 1)[0]
        if i == start + want - 1:
            print(lo, line.split(",", 1)[0]); break
PY
)
EOF2
SCAN=$("$TOOL" scan "$OUT" ts "$LO" "$HI")

python3 - "$CSV_BYTES" "$QZ7_BYTES" "$XZ_BYTES" "$ZSTD_BYTES" "$ROWS" "$PACK" "$SCAN" <<'PY'
import json, sys
csv, qz7, xz, zstd, rows = map(int, sys.argv[1:6])
pack, scan = json.loads(sys.argv[6]), json.loads(sys.argv[7])
share = scan["file_bytes_read"] / scan["file_size"]
print("rows              : {:,}".format(rows))
print("csv               : {:>14,} bytes".format(csv))
print("qz7 (qcolumnar)   : {:>14,} bytes  encode {:.1f}s  row groups {}".format(
    qz7, pack["seconds"], pack["stats"]["row_groups"]))
print("xz -9             : {:>14,} bytes  qz7/xz   = {:.3f}x".format(xz, qz7 / xz))
print("zstd -19          : {:>14,} bytes  qz7/zstd = {:.3f}x".format(zstd, qz7 / zstd))
print("0.1% ts scan      : matched {:,}  groups {}/{}  read {:,}/{:,} bytes = {:.2%}".format(
    scan["matched"], scan["groups_scanned"], scan["total_groups"], scan["file_bytes_read"], scan["file_size"], share))
ok = share <= 0.05 and scan["matched"] >= rows // 1000
print("verdict           : " + ("PASS (<= 5% of the file read)" if ok else "FAIL (more than 5% read)"))
sys.exit(0 if ok else 1)
PY
