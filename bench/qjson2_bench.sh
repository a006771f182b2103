#!/bin/sh
# Multi-template queryable NDJSON (qjson2) on a generated heterogeneous event
# stream (several shapes, optional keys, a few garbage lines): container size
# against the json domain, the single-template qjson domain, xz -9 and
# zstd -19 of the same file, and the share of lines kept queryable.
#
# usage: bench/qjson2_bench.sh [BUILD_DIR] [LINES]   (defaults /work/build-qjson2, 40000)
set -eu
BUILD=${1:-/work/build-qjson2}
LINES=${2:-40000}
QZ7="$BUILD/bin/qz7"
[ -x "$QZ7" ] || { echo "missing $QZ7 (build targets qz7 and qjson_multi_codec)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
IN="$WORK/events.ndjson"

python3 - "$IN" "$LINES" <<'PY'
import json, random, sys
path, lines = sys.argv[1], int(sys.argv[2])
rng = random.Random(20241212)
pages = ["/", "/home", "/cart", "/search", "/p/%d", "/docs/%d/intro"]
users = ["u%04d" % i for i in range(3000)]
ts = 1733990400000

def event():
    r = rng.random()
    common = {"ts": ts, "user": rng.choice(users)}
    if r < 0.30:
        e = {"ts": ts, "type": "click", "user": common["user"], "x": rng.randint(0, 1919), "y": rng.randint(0, 1079)}
    elif r < 0.50:
        e = {"ts": ts, "type": "view", "page": rng.choice(pages).replace("%d", str(rng.randint(1, 500))),
             "ms": rng.randint(5, 4000)}
        if rng.random() < 0.4:
            e["ref"] = "https://search.example.org/?q=%d" % rng.randint(1, 10**6)
    elif r < 0.65:
        e = {"ts": ts, "type": "purchase", "user": common["user"], "amount": round(rng.uniform(1, 500), 2),
             "items": [rng.randint(1, 9999) for _ in range(rng.randint(1, 3))]}
        if rng.random() < 0.2:
            e["coupon"] = "SAVE%d" % rng.choice([5, 10, 15, 20])
    elif r < 0.75:
        e = {"ts": ts, "level": rng.choice(["info", "warn", "error"]), "msg": "job %d took %dms" % (
            rng.randint(1, 99999), rng.randint(1, 90000)),
             "ctx": {"host": "web-%02d" % rng.randint(1, 40), "pid": rng.randint(100, 65535)}}
    elif r < 0.85:
        e = {"ts": ts, "type": "session", "user": common["user"], "device": rng.choice(["ios", "android", "web"]),
             "geo": {"cc": rng.choice(["DE", "US", "FR", "JP", "BR"]), "lat": round(rng.uniform(-60, 60), 4),
                     "lon": round(rng.uniform(-180, 180), 4)}}
    elif r < 0.95:
        e = {"ts": ts, "type": "metric", "name": rng.choice(["cpu", "mem", "disk"]), "value": round(rng.random() * 100, 3),
             "host": "web-%02d" % rng.randint(1, 40)}
    elif r < 0.999:
        e = {"ts": ts, "type": "ab", "exp": "e%d" % rng.randint(1, 30), "arm": rng.choice("ABC")}
        for k in range(rng.randint(0, 6)):  # a long tail of shapes
            e["f%d" % k] = rng.randint(0, 9)
    else:
        return "#garbage %d" % rng.randint(0, 10**9)
    return json.dumps(e, separators=(",", ":"))

with open(path, "w") as f:
    for i in range(lines):
        ts += rng.randint(0, 250)
        f.write(event() + "\n")
PY

size() { wc -c < "$1" | tr -d ' '; }
IN_BYTES=$(size "$IN")
STATS=$("$QZ7" compress qjson2 "$IN" "$WORK/q2.qz7" --keep-queryable)
"$QZ7" decompress "$WORK/q2.qz7" "$WORK/back" > /dev/null
cmp -s "$IN" "$WORK/back" || { echo "FAIL: qjson2 round trip differs" >&2; exit 1; }
"$QZ7" compress json "$IN" "$WORK/json.qz7" > /dev/null
"$QZ7" compress qjson "$IN" "$WORK/q1.qz7" --keep-queryable > /dev/null
Q2=$(size "$WORK/q2.qz7")
JS=$(size "$WORK/json.qz7")
Q1=$(size "$WORK/q1.qz7")
XZ=$(xz -9 -T1 -c "$IN" | wc -c | tr -d ' ')
ZS=$(zstd -19 -q -c "$IN" | wc -c | tr -d ' ')

python3 - "$LINES" "$IN_BYTES" "$Q2" "$JS" "$Q1" "$XZ" "$ZS" "$STATS" <<'PY'
import re, sys
lines, raw, q2, js, q1, xz, zs = map(int, sys.argv[1:8])
report = sys.argv[8]
cov = re.search(r"coverage\D*([0-9.]+)", report)
tpl = re.search(r"templates\D*([0-9]+)", report)
print("lines               : {:,}".format(lines))
print("input               : {:>12,} bytes".format(raw))
print("qjson2 container    : {:>12,} bytes  templates {}  coverage {}".format(
    q2, tpl.group(1) if tpl else "?", cov.group(1) if cov else "?"))
for name, peer in (("json domain", js), ("qjson domain", q1), ("xz -9", xz), ("zstd -19", zs)):
    print("{:<20}: {:>12,} bytes  qjson2/peer = {:.3f}x".format(name, peer, q2 / peer))
PY
