#!/bin/sh
# Cold-tier gateway: latency and MB/s of one served object, cold (first read,
# which converts the container) and warm (memory cache), whole and as 1 MiB
# ranges, beside reading the same Parquet bytes from local disk and beside
# python3's http.server serving those bytes as a static file. Also a whole
# table read by pyarrow through HTTP ranges against a local read.
# Generates a table of ROWS rows (default 1,000,000) with pyarrow.
#
# usage: bench/coldtier_bench.sh [BUILD_DIR]      (BUILD_DIR default ./build)
#        ROWS=3000000 REPEAT=30 bench/coldtier_bench.sh
set -eu
BUILD=${1:-build}
GW="$BUILD/bin/coldtier_http"
[ -x "$GW" ] || { echo "missing $GW (build target coldtier_http_program)" >&2; exit 1; }
ROWS=${ROWS:-1000000}
REPEAT=${REPEAT:-20}
WORK=$(mktemp -d)
GW_PID=""
STATIC_PID=""
cleanup() {
  [ -n "$GW_PID" ] && kill "$GW_PID" 2>/dev/null
  [ -n "$STATIC_PID" ] && kill "$STATIC_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/data" "$WORK/static" "$WORK/cache"

python3 - "$WORK/data/sales.parquet" "$ROWS" <<'PY'
import random, sys
import pyarrow as pa, pyarrow.parquet as pq
path, rows = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
regions = ["north", "south", "east", "west", "central"]
pq.write_table(pa.table({
    "id": pa.array(range(rows), pa.int64()),
    "region": [regions[rng.randrange(5)] for _ in range(rows)],
    "qty": [rng.randrange(1, 500) for _ in range(rows)],
    "price": [round(rng.uniform(1, 1000), 2) for _ in range(rows)],
    "sku": ["SKU-%06d" % rng.randrange(200000) for _ in range(rows)],
}), path)
PY
cp "$WORK/data/sales.parquet" "$WORK/source.parquet"
"$GW" tier "$WORK/data" | tail -1

"$GW" serve "$WORK/data" --port 0 --cache "$WORK/cache" > "$WORK/gw.out" 2> "$WORK/gw.err" &
GW_PID=$!
i=0
while ! grep -q " at http" "$WORK/gw.out" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 100 ] && { cat "$WORK/gw.err" >&2; exit 1; }; sleep 0.1
done
GW_URL=$(head -1 "$WORK/gw.out" | sed 's/.* at //')

python3 - "$GW_URL/sales.parquet" "$WORK" "$REPEAT" <<'PY'
import http.client, io, os, random, socket, subprocess, sys, time, urllib.parse
import pyarrow.parquet as pq

url, work, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
MB = 1 << 20

def get(u, rng=None):
    p = urllib.parse.urlsplit(u)
    c = http.client.HTTPConnection(p.hostname, p.port)
    c.request("GET", p.path, headers={"Range": rng} if rng else {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body

def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out

# Cold: the first read of the object converts the container (a footer read,
# as a Parquet reader starts).
cold_s, (st, tail) = timed(lambda: get(url, "bytes=-8"))
assert st == 206 and tail.endswith(b"PAR1"), st
st, whole = get(url)
size = len(whole)
with open(os.path.join(work, "static", "sales.parquet"), "wb") as f:
    f.write(whole)

# The same bytes from python3's static file server (which ignores Range and
# always sends the whole file).
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
static = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                           "--directory", os.path.join(work, "static")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
static_url = "http://127.0.0.1:%d/sales.parquet" % port
for _ in range(100):
    try:
        get(static_url); break
    except OSError:
        time.sleep(0.1)

rnd = random.Random(5)
ranges = []
for _ in range(repeat):
    a = rnd.randrange(0, max(1, size - MB))
    ranges.append("bytes=%d-%d" % (a, min(size - 1, a + MB - 1)))

def series(u, rng_list):
    times, nbytes = [], 0
    for r in rng_list:
        t, (st, body) = timed(lambda: get(u, r))
        assert st in (200, 206), st
        times.append(t); nbytes += len(body)
    return sorted(times)[len(times) // 2], nbytes / sum(times) / MB

def local_read():
    with open(os.path.join(work, "source.parquet"), "rb") as f:
        return f.read()

rows = []
def row(name, lat, mbs):
    rows.append((name, lat * 1000, mbs))

row("gateway cold (first read: convert)", cold_s, size / cold_s / MB)
gw_whole = series(url, [None] * repeat)
st_whole = series(static_url, [None] * repeat)
gw_range = series(url, ranges)
st_range = series(static_url, ranges)
loc = [timed(local_read)[0] for _ in range(repeat)]
row("gateway warm whole object", *gw_whole)
row("static http.server whole object", *st_whole)
row("gateway warm 1 MiB range", *gw_range)
row("static http.server same Range (sends all)", *st_range)
row("local disk read of the Parquet file", sorted(loc)[len(loc) // 2],
    os.path.getsize(os.path.join(work, "source.parquet")) * len(loc) / sum(loc) / MB)

# A whole table read by pyarrow: over HTTP ranges from the gateway, and locally.
class RangeFile(io.RawIOBase):
    def __init__(self, u, n): self.u, self.n, self.pos = u, n, 0
    def readable(self): return True
    def seekable(self): return True
    def tell(self): return self.pos
    def seek(self, o, w=0):
        self.pos = {0: o, 1: self.pos + o, 2: self.n + o}[w]; return self.pos
    def readinto(self, b):
        k = min(len(b), self.n - self.pos)
        if k <= 0: return 0
        st, body = get(self.u, "bytes=%d-%d" % (self.pos, self.pos + k - 1))
        b[:k] = body; self.pos += k; return k
# Best of three each, so that neither pays for the other's warm-up.
t_http, table = min(timed(lambda: pq.ParquetFile(RangeFile(url, size)).read()) for _ in range(3))
t_local, local = min(timed(lambda: pq.read_table(os.path.join(work, "source.parquet"))) for _ in range(3))
assert table.num_rows == local.num_rows
static.terminate()

print("object: %d bytes of Parquet (%d rows)" % (size, local.num_rows))
print("%-40s %12s %10s" % ("read", "median ms", "MB/s"))
for name, ms, mbs in rows:
    print("%-40s %12.2f %10.1f" % (name, ms, mbs))
print("pyarrow table read over gateway ranges: %.1f ms; local: %.1f ms" % (t_http * 1000, t_local * 1000))
print("ratios (gateway / static, time): whole %.2fx, ranged %.2fx; cold / warm whole %.1fx"
      % (gw_whole[0] / st_whole[0], gw_range[0] / st_range[0], cold_s / gw_whole[0]))
PY
