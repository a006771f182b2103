#!/bin/sh
# Containers attached to DuckDB (attach_qz7, through qz7_duckdb_sql) against
# DuckDB reading the same table as Parquet (pyarrow, zstd), whole processes:
#  - a generated sales table (id, event_date, customer_id, amount, unit_price,
#    qty, category, note; seeded) stored with
#    `qz7 compress qcolumnar --keep-queryable` and as Parquet, and a customer
#    table (customer_id, region, tier) stored both ways for a join;
#  - a point lookup on the sorted id, a lookup on the unsorted customer_id,
#    a GROUP BY over the whole table, and a join of the two attached
#    containers: median time and peak memory of three paired runs each;
#    goal: attach_qz7 <= 2.0x DuckDB on Parquet in both, with identical
#    answers (reals within 1e-9 relative: sums of doubles depend on the
#    order DuckDB adds them in);
#  - `qz7 sql` printing every row of the table and a 1% range: peak memory;
#    goal <= 64 MB plus one row group of CSV text.
#
# usage: bench/duckdb_attach_bench.sh [--rows N] [--build DIR] [--work DIR]
#        (defaults 10000000 rows, ./build, a temporary directory; a --work
#        directory keeps the generated files and reuses them on the next run)
set -eu
ROWS=10000000
BUILD=build
WORK=
while [ $# -gt 0 ]; do
  case "$1" in
    --rows) ROWS=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    *) echo "usage: $0 [--rows N] [--build DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
QZ7="$BUILD/bin/qz7"
DSQL="$BUILD/bin/qz7_duckdb_sql"
for p in "$QZ7" "$DSQL"; do
  [ -x "$p" ] || { echo "missing $p (build targets qz7 qz7_duckdb_sql)" >&2; exit 1; }
done
python3 -c "import duckdb, numpy, pyarrow.parquet" 2>/dev/null || { echo "missing python3 duckdb, numpy or pyarrow (scripts/setup.sh)" >&2; exit 1; }
if [ -z "$WORK" ]; then
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"
T="$WORK/sales_$ROWS"
C="$WORK/customers_$ROWS"

# One seeded table each; files already in a --work directory are kept.
if [ ! -s "$T.csv" ]; then
  echo "== generating $ROWS rows"
  python3 - "$T.csv" "$ROWS" <<'PY'
import sys
import numpy as np
path, rows = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(20250045)
cats = np.array(["books", "electronics", "garden", "grocery", "health", "sports", "toys"])
words = np.array(["ok", "late", "gift", "refund", "repeat", "promo", "bulk", "fragile", "express", "returned"])
base = np.datetime64("2023-01-01")
with open(path + ".part", "w") as f:
    f.write("id,event_date,customer_id,amount,unit_price,qty,category,note\n")
    step = 500000
    for s in range(0, rows, step):
        n = min(step, rows - s)
        days = np.arange(s, s + n) * 730 // max(rows, 1)
        dates = (base + days.astype("timedelta64[D]")).astype(str)
        cust = rng.integers(1, 5000001, n)
        amount = rng.integers(100, 10000000, n)   # 2 places
        price = rng.integers(1000, 100000000, n)  # 4 places
        qty = rng.integers(1, 21, n)
        cat = cats[rng.integers(0, 7, n)]
        w1 = words[rng.integers(0, 10, n)]
        w2 = rng.integers(0, 1000, n)
        f.write("".join("%d,%s,%d,%d.%02d,%d.%04d,%d,%s,%s %d\n" % (
            s + i + 1, dates[i], cust[i], amount[i] // 100, amount[i] % 100, price[i] // 10000, price[i] % 10000,
            qty[i], cat[i], w1[i], w2[i]) for i in range(n)))
import os
os.replace(path + ".part", path)
PY
fi
if [ ! -s "$C.csv" ]; then
  python3 - "$C.csv" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(45)
regions = np.array(["north", "south", "east", "west", "central"])
tiers = np.array(["bronze", "silver", "gold"])
nc = 200000
r = rng.integers(0, 5, nc)
t = rng.integers(0, 3, nc)
with open(sys.argv[1], "w") as f:
    f.write("customer_id,region,tier\n")
    f.write("".join("%d,%s,%s\n" % (i + 1, regions[r[i]], tiers[t[i]]) for i in range(nc)))
PY
fi
for x in "$T" "$C"; do
  [ -s "$x.qz7" ] || "$QZ7" compress qcolumnar --keep-queryable "$x.csv" "$x.qz7" > /dev/null
  [ -s "$x.parquet" ] || python3 - "$x.csv" "$x.parquet" <<'PY'
import sys
import pyarrow.csv as pc, pyarrow.parquet as pq
pq.write_table(pc.read_csv(sys.argv[1]), sys.argv[2], compression="zstd")
PY
done
echo "== table: $(wc -c < "$T.csv") bytes of CSV, container $(wc -c < "$T.qz7") bytes, Parquet $(wc -c < "$T.parquet") bytes"

POINT=$(python3 -c "print(max(1, round($ROWS * 0.7654321)))")
Q1="SELECT * FROM t WHERE id = $POINT"
Q2="SELECT * FROM t WHERE customer_id = 3354935"
Q3="SELECT category, count(*), sum(amount) FROM t GROUP BY 1 ORDER BY 1"
Q4="SELECT c.region, count(*), sum(t.amount) FROM t JOIN c ON t.customer_id = c.customer_id WHERE c.tier = 'gold' GROUP BY 1 ORDER BY 1"

# DuckDB on the Parquet files, printing rows as qz7_duckdb_sql does.
cat > "$WORK/duck.py" <<'PY'
import sys
import duckdb
t, c, q = sys.argv[1:4]
con = duckdb.connect()
con.execute("CREATE VIEW t AS SELECT * FROM read_parquet('%s')" % t)
con.execute("CREATE VIEW c AS SELECT * FROM read_parquet('%s')" % c)
rows = con.execute("SELECT COLUMNS(*)::VARCHAR FROM (%s)" % q).fetchall()
sys.stdout.write("".join("|".join("NULL" if v is None else v for v in r) + "\n" for r in rows))
PY

# "seconds KB cpu-seconds" of one whole process; its output to $WORK/out.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" "$@" > "$WORK/out" 2> "$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
  cat "$WORK/time"
}

same_answers() {  # a b: identical rows (order aside; reals within 1e-9 relative)
  python3 - "$1" "$2" <<'PY'
import sys
def rows(p):
    return sorted(open(p).read().splitlines())
a, b = rows(sys.argv[1]), rows(sys.argv[2])
def same(x, y):
    if x == y:
        return True
    try:
        fx, fy = float(x), float(y)
    except ValueError:
        return False
    return abs(fx - fy) <= 1e-9 * max(1.0, abs(fy))
ok = len(a) == len(b) and all(len(r.split("|")) == len(s.split("|")) and
                              all(same(x, y) for x, y in zip(r.split("|"), s.split("|"))) for r, s in zip(a, b))
print("identical" if ok else "DIFFERENT")
PY
}

echo "== attach_qz7 vs DuckDB on Parquet (whole process, median of 3 paired runs; goal each <= 2.00x;"
echo "   cpu: user+system seconds, which a busy machine does not stretch; load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores)"
printf "%-14s %9s %9s %7s %10s %10s %7s %8s %8s %s\n" query "attach s" "duckdb s" ratio "attach MB" "duckdb MB" ratio \
  "cpu att" "cpu ddb" answers
ALL_OK=1
for name in point_id point_customer group_by join; do
  case $name in
    point_id) q=$Q1 ;; point_customer) q=$Q2 ;; group_by) q=$Q3 ;; join) q=$Q4 ;;
  esac
  : > "$WORK/a.runs"
  : > "$WORK/d.runs"
  for i in 1 2 3; do
    measure "$DSQL" "t=$T.qz7" "c=$C.qz7" "$q" >> "$WORK/a.runs"
    cp "$WORK/out" "$WORK/a.out"
    measure python3 "$WORK/duck.py" "$T.parquet" "$C.parquet" "$q" >> "$WORK/d.runs"
    cp "$WORK/out" "$WORK/d.out"
  done
  answers=$(same_answers "$WORK/a.out" "$WORK/d.out")
  line=$(python3 - "$WORK/a.runs" "$WORK/d.runs" "$name" "$answers" <<'PY'
import statistics, sys
def load(p):
    runs = [tuple(map(float, l.split())) for l in open(p) if l.strip()]
    return (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs) / 1024,
            statistics.median(r[2] + r[3] for r in runs))
at, am, ac = load(sys.argv[1])
dt, dm, dc = load(sys.argv[2])
tr, mr = at / max(dt, 1e-9), am / max(dm, 1e-9)
ok = tr <= 2.0 and mr <= 2.0 and sys.argv[4] == "identical"
print("%-14s %9.3f %9.3f %6.2fx %10.1f %10.1f %6.2fx %8.2f %8.2f %s%s" % (
    sys.argv[3], at, dt, tr, am, dm, mr, ac, dc, sys.argv[4], "" if ok else "   (goal missed)"))
PY
)
  echo "$line"
  case "$line" in *"goal missed"*) ALL_OK=0 ;; esac
done

echo "== qz7 sql peak memory (goal <= 64 MB plus one row group of CSV text)"
GROUP_MB=$(python3 -c "
import sys
rows, size = $ROWS, $(wc -c < "$T.csv")
print(round(size * min(1, 16384 / rows) / 1048576, 1))")
LO=$(python3 -c "print(round($ROWS * 0.40))")
HI=$(python3 -c "print(round($ROWS * 0.41))")
for q in "SELECT *" "SELECT * WHERE id BETWEEN $LO AND $HI" "SELECT id, note WHERE qty >= 1"; do
  set -- $(measure "$QZ7" sql "$T.qz7" "$q")
  python3 -c "
kb, group = $2, $GROUP_MB
ok = kb / 1024 <= 64 + group
print('%-40s %6.3f s  peak %7.1f MB  (limit %.1f MB)%s' % ('$q'[:40], $1, kb / 1024, 64 + group, '' if ok else '   (goal missed)'))"
done
[ "$ALL_OK" = 1 ] && echo "== every attach_qz7 goal met" || echo "== some attach_qz7 goals missed"
