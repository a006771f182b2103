#!/bin/sh
# Size of the numeric column optimizer's .qz7o container against xz -9e,
# zstd -19 and brotli -q 11 of the same integers, both as raw little-endian
# 64-bit values and as decimal text (one value per line).
#
# usage: bench/optimize_bench.sh [BUILD_DIR]   (default /work/build-opt)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-/work/build-opt}
OPT="$BUILD/bin/qz7_optimize"
DATA="$HERE/../tests/data"
[ -x "$OPT" ] || { echo "missing $OPT (build target qz7_optimize_prog)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Writes NAME.txt (decimal, one per line) and NAME.raw (int64 little-endian)
# for every column.
python3 - "$DATA" "$WORK" <<'PY'
import math, random, struct, sys
data, work = sys.argv[1], sys.argv[2]

def npy_int64(path):
    b = open(path, "rb").read()
    hlen = int.from_bytes(b[8:10], "little")
    header = b[10:10 + hlen].decode("latin-1")
    assert "'<i8'" in header and "False" in header, header
    body = b[10 + hlen:]
    return list(struct.unpack("<%dq" % (len(body) // 8), body))

def csv_column(path, field):
    rows = open(path).read().split("\n")[1:]
    return [int(r.split(",")[field]) for r in rows if r]

rng = random.Random(7)
cols = {}
cols["sp500_close_cents"] = npy_int64(data + "/npy/sp500-close-cents.npy")
cols["sp500_volume"] = npy_int64(data + "/npy/sp500-volume.npy")
cols["sp500_csv_volume"] = csv_column(data + "/csv/sp500-2000.csv", 6)
walk, v = [], 0
for _ in range(100000):
    v += rng.randint(-50, 50)
    walk.append(v)
cols["random_walk_100k"] = walk
t, ts = 1700000000000, []
for _ in range(100000):
    t += 1000 + rng.randint(-3, 3)
    ts.append(t)
cols["timestamps_ms_100k"] = ts
cols["sine_noise_65k"] = [int(20000 * math.sin(i * 0.01) + 5000 * math.sin(i * 0.137)) + rng.randint(-2, 2)
                          for i in range(65536)]
cols["counter_100k"] = list(range(100000))
cols["uniform_noise_50k"] = [rng.randint(-10**6, 10**6) for _ in range(50000)]
for name, vals in cols.items():
    with open("%s/%s.txt" % (work, name), "w") as f:
        f.write("".join("%d\n" % x for x in vals))
    with open("%s/%s.raw" % (work, name), "wb") as f:
        f.write(struct.pack("<%dq" % len(vals), *vals))
PY

size() { wc -c < "$1" | tr -d ' '; }
ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }

printf '%-20s %7s %8s %-26s | %8s %8s %8s | %8s %8s %8s\n' column values qz7o "method/codec" \
  "xz.raw" "zstd.raw" "br.raw" "xz.txt" "zstd.txt" "br.txt"
for txt in "$WORK"/*.txt; do
  name=$(basename "$txt" .txt)
  raw="$WORK/$name.raw"
  line=$("$OPT" compress "$txt" "$WORK/$name.qz7o")
  method=$(echo "$line" | sed 's/.*method=\([^ ]*\) codec=\([^ ]*\).*/\1\/\2/')
  q=$(size "$WORK/$name.qz7o")
  n=$(wc -l < "$txt" | tr -d ' ')
  set --
  for f in "$raw" "$txt"; do
    set -- "$@" "$(xz -9e -c "$f" | wc -c)" "$(zstd -19 -q -c "$f" | wc -c)" "$(brotli -q 11 -c "$f" | wc -c)"
  done
  printf '%-20s %7s %8s %-26s | %8s %8s %8s | %8s %8s %8s\n' "$name" "$n" "$q" "$method" "$@"
  printf '%-20s %7s %8s %-26s | %8s %8s %8s | %8s %8s %8s\n' "  qz7o / peer" "" "" "" \
    "$(ratio "$q" "$1")" "$(ratio "$q" "$2")" "$(ratio "$q" "$3")" \
    "$(ratio "$q" "$4")" "$(ratio "$q" "$5")" "$(ratio "$q" "$6")"
done
