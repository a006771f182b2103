#!/usr/bin/env bash
# Start-up budget: restoring a small container is mostly program start-up,
# so each common container kind is restored from about 10 KB of real data
# (cut from tests/data at a record boundary) and timed as a whole process
# against `xz -d` of the same bytes compressed by `xz -9e`. Prints per kind:
#   qz7 decompress wall time / xz -d wall time   (goal: <= 1.5)
# Ours and xz's runs are taken in turn and the ratio is the median of the
# pairs' ratios: a machine whose speed drifts moves both sides of a pair
# alike. Both sides write their output to a new file; outputs of earlier
# runs are removed outside the timing. Every restore is compared with its
# input once.
# usage: bench/startup_bench.sh [pairs=101]
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-101}
qz7=$PWD/build/bin/qz7
[ -x "$qz7" ] || scripts/build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$qz7" "$work" "$pairs" <<'PY'
import filecmp, os, statistics, subprocess, sys, time

qz7, work, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3])
SIZE = 10_000
GOAL = 1.5

def lines_upto(path, size, stop=lambda line: True):
    """Whole lines of path from the start until about size bytes, ending on a
    line stop() accepts."""
    out = b""
    with open(path, "rb") as f:
        for line in f:
            out += line
            if len(out) >= size and stop(line):
                break
    return out

def csv_rows(path):
    return lines_upto(path, SIZE)

def osm_head(path):
    # Up to a closed top-level element, then the document's own end.
    ends = (b"  </node>", b"  </way>", b"  </relation>")
    closed = lambda l: l.rstrip().endswith(b"/>") and l.startswith(b"  <node") or l.rstrip() in ends
    return lines_upto(path, SIZE, closed) + b"</osm>\n"

def npy_head(path):
    import io
    import numpy as np
    a = np.load(path)
    buf = io.BytesIO()
    np.save(buf, a[: max(1, SIZE // a.itemsize)])
    return buf.getvalue()

def whole(path):
    with open(path, "rb") as f:
        return f.read()

# (kind, domain, sample file name, how it is made from which file)
KINDS = [
    ("log", "log", "sample.log", lambda: lines_upto("tests/data/logs/postfix.log", SIZE)),
    ("ssh log", "ssh", "sshd.log", lambda: lines_upto("tests/data/logs/sshd.log", SIZE)),
    ("csv columns", "columnar", "sample.csv", lambda: csv_rows("tests/data/csv/airports.csv")),
    ("queryable table", "qcolumnar", "table.csv", lambda: csv_rows("tests/data/csv/airports.csv")),
    ("ndjson", "json", "sample.ndjson", lambda: lines_upto("tests/data/queryable/events.ndjson", SIZE)),
    ("queryable ndjson", "qjson", "events.ndjson", lambda: lines_upto("tests/data/queryable/events.ndjson", SIZE)),
    ("vcf", "vcf", "sample.vcf", lambda: lines_upto("tests/data/vcf/bcftools.vcf", SIZE)),
    ("osm xml", "osm", "sample.osm", lambda: osm_head("tests/data/osm/osmtogeojson-map.osm")),
    ("npy array", "embed", "sample.npy", lambda: npy_head("tests/data/npy/sp500-volume.npy")),
    ("dicom", "dicom", "mr.dcm", lambda: whole("tests/data/dicom/MR_small.dcm")),
    ("dicom, 32-bit frames", "dicom", "rtdose.dcm", lambda: whole("tests/data/wide/dicom/pydicom/rtdose.dcm")),
]

def timed(cmd, out_path):
    if os.path.exists(out_path):
        os.remove(out_path)
    with open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        if out_path.endswith(".xzback"):
            with open(out_path, "wb") as out:
                subprocess.run(cmd, check=True, stdout=out, stderr=null)
        else:
            subprocess.run(cmd, check=True, stdout=null, stderr=null)
        return time.perf_counter() - t0

print(f"{'kind':24} {'domain':10} {'bytes':>7} {'qz7 ms':>8} {'xz -d ms':>9} {'ratio':>6}  goal <= {GOAL} x xz -d")
missed = []
for kind, domain, name, make in KINDS:
    sample = os.path.join(work, name)
    with open(sample, "wb") as f:
        f.write(make())
    packed, xzf = sample + ".qz7", sample + ".xz"
    subprocess.run([qz7, "compress", domain, sample, packed], check=True, stdout=subprocess.DEVNULL)
    with open(xzf, "wb") as out:
        subprocess.run(["xz", "-9e", "-T1", "-c", sample], check=True, stdout=out)
    ours_back, xz_back = sample + ".back", sample + ".xzback"
    ours_cmd, xz_cmd = [qz7, "decompress", packed, ours_back], ["xz", "-d", "-c", xzf]
    for cmd, back in ((ours_cmd, ours_back), (xz_cmd, xz_back)):
        timed(cmd, back)  # warm the page cache; checked below
        if not filecmp.cmp(sample, back, shallow=False):
            sys.exit(f"restored bytes differ: {kind} ({' '.join(cmd)})")
    ratios, ours, theirs = [], [], []
    for _ in range(pairs):
        q = timed(ours_cmd, ours_back)
        x = timed(xz_cmd, xz_back)
        ratios.append(q / x)
        ours.append(q)
        theirs.append(x)
    ratio = statistics.median(ratios)
    ok = ratio <= GOAL
    if not ok:
        missed.append(kind)
    print(f"{kind:24} {domain:10} {os.path.getsize(sample):>7,} {statistics.median(ours) * 1000:>8.2f} "
          f"{statistics.median(theirs) * 1000:>9.2f} {ratio:>6.2f}  {'met' if ok else 'NOT met'}", flush=True)
print(f"\nstart-up budget ({len(KINDS)} kinds, {pairs} pairs each): "
      + ("met" if not missed else "NOT met for " + ", ".join(missed)))
PY
