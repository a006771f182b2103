#!/bin/sh
# Queryable containers against xz -9e and a pyarrow Parquet file (zstd 19,
# dictionary on, 100,000-row groups):
#  - size on every CSV of tests/data/csv and on a generated table (sorted
#    timestamp in epoch milliseconds and as text, integers, 2-place decimals,
#    low- and high-cardinality text):
#    goal qz7 <= 0.85x xz -9e and <= 1.0x Parquet;
#  - build time of the container (`qz7 compress qcolumnar --stream`, the
#    verified bounded-memory route; the whole-file route is shown too): goal
#    <= 1.0x xz -9e -T1 and <= 10x pyarrow writing the Parquet file;
#  - scans on the generated table as whole processes (`qz7 query` / `qz7 sql`
#    printing rows, python3 + pyarrow.parquet.read_table(filters, columns)
#    writing the same rows as CSV), medians of three: goal <= 1.0x pyarrow,
#    and the 0.1% range reading <= 2% of the container.
#
# usage: bench/queryable_bench.sh [BUILD_DIR] [ROWS]   (defaults ./build, 200000;
#        the goals are stated for ROWS=2000000)
set -eu
BUILD=${1:-build}
ROWS=${2:-200000}
QZ7="$BUILD/bin/qz7"
[ -x "$QZ7" ] || { echo "missing $QZ7 (build target qz7)" >&2; exit 1; }
python3 -c "import pyarrow.parquet" 2>/dev/null || { echo "missing python3 pyarrow (scripts/setup.sh)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
GEN="$WORK/table.csv"

python3 - "$GEN" "$ROWS" <<'PY'
import random, sys, datetime
path, rows = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240101)
hosts = ["web-%02d" % i for i in range(40)]
methods = ["GET"] * 8 + ["POST", "PUT"]
paths = ["/", "/login", "/api/v1/items", "/api/v1/orders", "/static/app.js", "/health", "/search"]
statuses = [200] * 40 + [201, 204, 301, 304, 400, 401, 403, 404, 500, 503]
t = datetime.datetime(2024, 1, 1)
step = datetime.timedelta(seconds=1)
ts = 1704067200
ms = ts * 1000
out = ["ts,time,host,method,path,status,bytes,price,user,session\n"]
for i in range(rows):
    ms += rng.randint(0, 3000)
    out.append("%d,%s,%s,%s,%s,%d,%d,%.2f,u%d,%016x\n" % (
        ms, datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S"), rng.choice(hosts),
        rng.choice(methods), rng.choice(paths), rng.choice(statuses), rng.randint(0, 50000),
        rng.randint(0, 1000000) / 100, rng.randint(1, 20000), rng.getrandbits(64)))
    if len(out) > 100000:
        open(path, "a").write("".join(out)); out = []
open(path, "a").write("".join(out))
PY

now() { date +%s.%N; }
# seconds a command takes (output discarded)
timed() { s=$(now); "$@" > /dev/null 2>&1; e=$(now); python3 -c "print(round($e - $s, 3))"; }

to_parquet() {  # csv parquet -> seconds pyarrow takes to read and write it
  python3 - "$1" "$2" <<'PY'
import sys, time
import pyarrow.csv as pc, pyarrow.parquet as pq
t0 = time.time()
t = pc.read_csv(sys.argv[1])
pq.write_table(t, sys.argv[2], compression="zstd", compression_level=19, use_dictionary=True, row_group_size=100000)
print(round(time.time() - t0, 3))
PY
}

echo "== size and build (ratios: qz7 / peer; goals size <= 0.85x xz and <= 1.0x parquet; build <= 1.0x xz, <= 10x pyarrow)"
printf "%-22s %12s %12s %12s %12s %8s %8s %9s %9s %9s %9s %9s\n" file csv xz-9e parquet qz7 qz7/xz qz7/pq "t-xz" "t-pq" "t-qz7" "t/xz" "t/pq"
SIZE_OK=1
for f in "$HERE"/tests/data/csv/*.csv "$GEN"; do
  name=$(basename "$f")
  csv=$(wc -c < "$f")
  txz=$(timed sh -c "xz -9e -T1 -c '$f' > '$WORK/x.xz'")
  xzb=$(wc -c < "$WORK/x.xz")
  tpq=$(to_parquet "$f" "$WORK/x.parquet")
  pqb=$(wc -c < "$WORK/x.parquet")
  tq=$(timed "$QZ7" compress qcolumnar "$f" "$WORK/x.qz7" --stream)
  qb=$(wc -c < "$WORK/x.qz7")
  python3 - "$name" "$csv" "$xzb" "$pqb" "$qb" "$txz" "$tpq" "$tq" <<'PY'
import sys
n = sys.argv[1]; csv, xz, pq, q = map(int, sys.argv[2:6]); txz, tpq, tq = map(float, sys.argv[6:9])
print("%-22s %12d %12d %12d %12d %7.3fx %7.3fx %8.2fs %8.2fs %8.2fs %8.2fx %8.2fx" % (
    n[:22], csv, xz, pq, q, q / xz, q / pq, txz, tpq, tq, tq / max(txz, 1e-3), tq / max(tpq, 1e-3)))
PY
  cp "$WORK/x.qz7" "$WORK/$name.qz7"; cp "$WORK/x.parquet" "$WORK/$name.parquet"
done
TW=$(timed "$QZ7" compress qcolumnar "$GEN" "$WORK/whole.qz7")
echo "whole-file route on $(basename "$GEN") (raw candidate and gate included): ${TW}s"

Q="$WORK/table.csv.qz7"
P="$WORK/table.csv.parquet"
# Ranges on the sorted timestamp (epoch milliseconds) holding 0.1%, 1% and 10% of the rows, from the middle.
read L1 H1 L2 H2 L3 H3 <<EOF2
$(python3 - "$GEN" "$ROWS" <<'PY'
import sys
path, rows = sys.argv[1], int(sys.argv[2])
want = {max(1, rows // 1000), max(1, rows // 100), max(1, rows // 10)}
ts = []
with open(path) as f:
    next(f)
    for line in f: ts.append(line[:line.index(",")])
start = rows // 2
out = []
for frac in (1000, 100, 10):
    n = max(1, rows // frac)
    out += [ts[start], ts[min(rows - 1, start + n - 1)]]
print(*out)
PY
)
EOF2

pyscan() {  # filter-expr columns-expr
  python3 - "$P" "$1" "$2" <<'PY'
import sys
import pyarrow.parquet as pq, pyarrow.csv as pc
f, flt, cols = sys.argv[1], eval(sys.argv[2]), eval(sys.argv[3])
t = pq.read_table(f, filters=flt, columns=cols)
pc.write_csv(t, sys.stdout.buffer)
PY
}
median3() { python3 -c "import sys,statistics; print(statistics.median(map(float, sys.argv[1:])))" "$@"; }
run3() { a=$(timed "$@"); b=$(timed "$@"); c=$(timed "$@"); median3 "$a" "$b" "$c"; }

echo
echo "== scans on $(basename "$GEN") ($ROWS rows), whole processes, medians of 3 (goal qz7 <= 1.0x pyarrow)"
printf "%-34s %10s %10s %8s %10s %10s\n" query qz7 pyarrow ratio "qz7 lines" "pq rows"
scan() {  # label filter cols qz7-args...
  label=$1; flt=$2; cols=$3; shift 3
  tq=$(run3 "$QZ7" "$@")
  tp=$(run3 pyscan "$flt" "$cols")
  n=$("$QZ7" "$@" 2>/dev/null | wc -l)
  np=$(pyscan "$flt" "$cols" | wc -l)
  python3 -c "import sys; q,p=float(sys.argv[1]),float(sys.argv[2]); print('%-34s %9.3fs %9.3fs %7.2fx %10s %10s' % (sys.argv[3], q, p, q/p, sys.argv[4], int(sys.argv[5]) - 1))" "$tq" "$tp" "$label" "$n" "$np"
}
TSF_PY() { echo "[('ts','>=',$1),('ts','<=',$2)]"; }
ALL=100000000
scan "0.1% range on ts" "$(TSF_PY "$L1" "$H1")" None query "$Q" --where "ts:$L1:$H1" --limit $ALL
scan "1% range on ts" "$(TSF_PY "$L2" "$H2")" None query "$Q" --where "ts:$L2:$H2" --limit $ALL
scan "10% range on ts" "$(TSF_PY "$L3" "$H3")" None query "$Q" --where "ts:$L3:$H3" --limit $ALL
scan "text equality host=web-07" "[('host','=','web-07')]" None query "$Q" --eq host:web-07 --limit $ALL
scan "projection time,price (all rows)" None "['time','price']" query "$Q" --select time,price --limit $ALL
scan "full scan, every row" None None query "$Q" --limit $ALL
scan "sql (prints 50): status=503,price>=9000" "[('status','=',503),('price','>=',9000)]" None sql "$Q" "SELECT * WHERE status = 503 AND price >= 9000"

READ=$("$QZ7" query "$Q" --where "ts:$L1:$H1" --limit 0 2>&1 >/dev/null | sed -n 's/.*read \([0-9,]*\)\/.*/\1/p' | tr -d ,)
QB=$(wc -c < "$Q")
python3 -c "import sys; r,q=int(sys.argv[1]),int(sys.argv[2]); print('0.1%% range read %d of %d container bytes = %.2f%% (goal <= 2%%)' % (r, q, 100*r/q))" "$READ" "$QB"
