#!/bin/sh
# Parallel migration of a generated mixed tree (NDJSON, CSV, TSV, logs in
# nested folders): qz7_migrate's throughput in MB/s and MB/s per core beside
# `xargs -P` running `zstd -19` and `xz -9` over the same files with the same
# number of processes, and the total bytes each leaves.
#
# usage: bench/migrate_bench.sh [BUILD_DIR] [SIZE_MB] [WORKERS]
#   BUILD_DIR default ./build, SIZE_MB default 64 (use 500 for the full
#   run), WORKERS default the processor count.
set -eu
BUILD=${1:-build}
SIZE_MB=${2:-64}
WORKERS=${3:-$(nproc)}
MIGRATE="$BUILD/bin/qz7_migrate"
[ -x "$MIGRATE" ] || { echo "missing $MIGRATE (build target qz7_migrate_prog)" >&2; exit 1; }
for t in zstd xz xargs python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK/src" "$SIZE_MB" <<'PY'
import json, os, random, sys
root, size_mb = sys.argv[1], int(sys.argv[2])
target = size_mb * 1000 * 1000
rng = random.Random(15)
users = ["u%04d" % i for i in range(3000)]
paths = ["/api/v1/items", "/api/v1/orders", "/login", "/static/app.js", "/api/v2/search", "/health"]
levels = ["INFO"] * 8 + ["WARN", "ERROR"]
def ndjson(f, n):
    for i in range(n):
        f.write(json.dumps({"ts": 1700000000 + i * 3, "user": rng.choice(users), "event": rng.choice(
            ["click", "view", "purchase", "scroll"]), "amount": round(rng.expovariate(1 / 40), 2),
            "ok": rng.random() < 0.97}) + "\n")
def table(f, n, sep):
    f.write(sep.join(["id", "sku", "price", "qty", "region", "ts"]) + "\n")
    for i in range(n):
        f.write(sep.join([str(i), "SKU-%05d" % rng.randint(0, 20000), "%.2f" % rng.uniform(1, 500),
                          str(rng.randint(1, 20)), rng.choice(["eu-west", "us-east", "ap-south"]),
                          str(1700000000 + i * 7)]) + "\n")
def log(f, n):
    for i in range(n):
        s = 1700000000 + i
        f.write("2023-11-14T%02d:%02d:%02d %s [worker-%d] %s %s status=%d bytes=%d rid=%08x\n" % (
            s // 3600 % 24, s // 60 % 60, s % 60, rng.choice(levels), rng.randint(0, 15), rng.choice(["GET", "POST"]),
            rng.choice(paths), rng.choice([200, 200, 200, 201, 304, 404, 500]), rng.randint(100, 90000),
            rng.getrandbits(32)))
kinds = [("events", ".ndjson", ndjson), ("sales", ".csv", lambda f, n: table(f, n, ",")),
         ("stock", ".tsv", lambda f, n: table(f, n, "\t")), ("app", ".log", log)]
written, k = 0, 0
while written < target:
    name, ext, gen = kinds[k % len(kinds)]
    d = os.path.join(root, "part%02d" % (k % 7), "y%d" % (k % 3))
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "%s_%04d%s" % (name, k, ext))
    with open(p, "w") as f:
        gen(f, rng.randint(20000, 60000))
    written += os.path.getsize(p)
    k += 1
print("generated %d files, %d bytes" % (k, written))
PY

SRC_BYTES=$(find "$WORK/src" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
now() { date +%s.%N; }
report() {  # tool bytes seconds
  awk -v t="$1" -v b="$2" -v s="$3" -v src="$SRC_BYTES" -v w="$WORKERS" 'BEGIN {
    mbs = src / 1e6 / s
    printf "%-22s %14d B  %6.2fx  %8.2f MB/s  %7.2f MB/s/core  (%.1fs)\n", t, b, src / b, mbs, mbs / w, s }'
}

echo "source: $SRC_BYTES bytes, $WORKERS workers"
T0=$(now)
"$MIGRATE" "$WORK/src" "$WORK/qz7" --workers "$WORKERS" --manifest "$WORK/manifest.json" > "$WORK/migrate.out"
T1=$(now)
grep -E "files ok|aggregate encode" "$WORK/migrate.out"
QZ7_BYTES=$(find "$WORK/qz7" -type f -name '*.qz7' -printf '%s\n' | awk '{s+=$1} END {print s}')
report "qz7_migrate" "$QZ7_BYTES" "$(awk -v a="$T1" -v b="$T0" 'BEGIN{print a-b}')"

# One thread per process, as the migrator's encodes: xz is told so, since
# newer releases thread by default.
for tool in "zstd -19" "xz -9 -T1"; do
  OUT="$WORK/out_$(echo "$tool" | tr -d ' -')"
  export OUT
  mkdir -p "$OUT"
  set -- $tool
  T0=$(now)
  find "$WORK/src" -type f -print0 |
    xargs -0 -P "$WORKERS" -I{} sh -c 'f="$1"; shift; "$@" -q -c -- "$f" > "$OUT/$(printf %s "$f" | cksum | cut -d" " -f1).out"' _ {} "$@" \
      2>&1 || true
  T1=$(now)
  BYTES=$(find "$OUT" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
  report "xargs -P $WORKERS $1 $2" "$BYTES" "$(awk -v a="$T1" -v b="$T0" 'BEGIN{print a-b}')"
done
