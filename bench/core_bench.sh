#!/usr/bin/env bash
# Core size, speed and memory against the general-purpose tools, on every
# file of tests/data (the main set) and of tests/data/wide (the wide set),
# plus a generated log and NDJSON file. Prints per file and per set:
#   `compress auto` size / the best of xz -9e, zstd -19, brotli -q 11,
#       bzip2 -9 on that file            (goal: <= 0.85 over all files of both
#       sets, as the ratio of the summed sizes and as the median)
#   whole-file compress peak memory      (goal: <= 3 x input + 64 MB)
#   on files over 1 MB: compress wall time / `xz -9e -T1` (goal <= 1.0) and
#       decompress wall time / `xz -d` of the xz -9e file (goal <= 1.5)
#   --stream peak memory flat in the input size (the generated size vs twice
#       it, both past the chunks the workers hold at once)
#   start-up and a tiny container's decompress <= 1.5 x xz
# Time ratios are medians over pairs of runs, ours and xz's in turn (REPS
# pairs, up to 15 for runs under 50 ms; the machine may be shared); every
# container is restored and compared with its input. Each timed run of
# either side writes new files: the outputs of the run before are removed
# first, outside the timing.
# usage: bench/core_bench.sh [generated_MiB=32] [reps=3]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-32}
reps=${2:-3}
qz7=$PWD/build/bin/qz7
[ -x "$qz7" ] || scripts/build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 bench/gen_log.py "$work/gen.log" "$mib"
python3 bench/gen_github_events.py "$work/gen.ndjson" "$mib" > /dev/null

PYTHONPATH="$PWD/bench${PYTHONPATH:+:$PYTHONPATH}" python3 - "$qz7" "$work" "$reps" <<'PY'
import filecmp, os, statistics, subprocess, sys, time

from benchlib import one_run, paired

qz7, work, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
MB = 1 << 20
BIG = 1_000_000  # "files over 1 MB"
PEERS = {"xz -9e": ["xz", "-9e", "-T1", "-c"], "zstd -19": ["zstd", "-19", "-q", "-c"],
         "brotli -q 11": ["brotli", "-q", "11", "-c"], "bzip2 -9": ["bzip2", "-9", "-c"]}

def verdict(ok):
    return "met" if ok else "NOT met"

def files_under(root, skip=()):
    out = []
    for r, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(r, d) not in skip]
        for n in names:
            if n in ("README.md", "SOURCES.tsv", "LICENSE") or n.endswith(".qz7"):
                continue
            out.append(os.path.join(r, n))
    return sorted(out)

sets = [("main", files_under("tests/data", skip=("tests/data/wide",))), ("wide", files_under("tests/data/wide")),
        ("generated", [os.path.join(work, "gen.log"), os.path.join(work, "gen.ndjson")])]

# Start-up: the fixed cost every run pays, and a tiny container restored,
# each against xz on the same payload (batches of runs taken in turn).
def batch_wall(cmd, runs=40):
    t0 = time.perf_counter()
    for i in range(runs):
        subprocess.run(cmd(i) if callable(cmd) else cmd, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return (time.perf_counter() - t0) / runs

def batches_paired(ours, theirs, batches=7):
    pairs = [(batch_wall(ours), batch_wall(theirs)) for _ in range(batches)]
    ratio = statistics.median(q / x for q, x in pairs)
    return statistics.median(q for q, _ in pairs), statistics.median(x for _, x in pairs), ratio

tiny = "tests/data/logs/postfix.log"
tiny_qz7, tiny_xz = os.path.join(work, "tiny.qz7"), os.path.join(work, "tiny.xz")
subprocess.run([qz7, "compress", "auto", tiny, tiny_qz7], check=True, stdout=subprocess.DEVNULL)
with open(tiny_xz, "wb") as out:
    subprocess.run(["xz", "-9e", "-T1", "-c", tiny], check=True, stdout=out)
for what, ours, theirs in (
        ("start-up (--version)", [qz7, "--version"], ["xz", "--version"]),
        (f"tiny decompress ({os.path.getsize(tiny):,} B log)",
         lambda i: [qz7, "decompress", tiny_qz7, os.path.join(work, f"tiny.back.{i}")], ["xz", "-d", "-c", tiny_xz])):
    q, x, ratio = batches_paired(ours, theirs)
    print(f"goal {what} <= 1.5 x xz: {q * 1000:.2f} ms against {x * 1000:.2f} ms = {ratio:.2f} x  "
          f"{verdict(ratio <= 1.5)}", flush=True)
    for name in os.listdir(work):
        if name.startswith("tiny.back.") and name != "tiny.back.0":
            os.remove(os.path.join(work, name))
if not filecmp.cmp(tiny, os.path.join(work, "tiny.back.0"), shallow=False):
    sys.exit(f"restored bytes differ: {tiny}")

cont, back = os.path.join(work, "c.qz7"), os.path.join(work, "back")
xzf, report = os.path.join(work, "f.xz"), os.path.join(work, "report.txt")
size_rows = []  # (set, ours, best) over the two sets of real files
misses = {"compress": [], "decompress": [], "memory": []}
for set_name, paths in sets:
    print(f"\n== {set_name} set: {len(paths)} files")
    print(f"{'file':52} {'size':>11} {'domain':9} {'size/best':>9} {'best':>12} {'peak MB':>8} {'limit':>6} "
          f"{'c/xz9e':>7} {'d/xz-d':>7}")
    rows = []
    for path in paths:
        size = os.path.getsize(path)
        name = os.path.basename(path) if path.startswith(work) else os.path.relpath(path, "tests/data")
        big = size > BIG
        # One compress for the size, the domain and the peak; timed pairs on
        # files over 1 MB.
        _, peak = one_run([qz7, "compress", "auto", path, cont], report, (cont,))
        domain = "?"
        for line in open(report, errors="replace"):
            if "selected codec:" in line:
                domain = line.split("selected codec:")[1].split()[0]
        ours_size = os.path.getsize(cont)
        one_run([qz7, "decompress", cont, back], None, (back,))
        if not filecmp.cmp(path, back, shallow=False):
            sys.exit(f"restored bytes differ: {path}")
        # The generated files count for time and memory only: their size
        # against xz is the timed xz run's.
        peers = {}
        for peer, cmd in PEERS.items():
            if set_name == "generated":
                continue
            with open(os.path.join(work, "peer"), "wb") as out:
                subprocess.run(cmd + [path], check=True, stdout=out)
            peers[peer] = os.path.getsize(os.path.join(work, "peer"))
        c_ratio = d_ratio = None
        if big:
            n = 1 if set_name == "generated" and size > 8 * MB else reps
            c_ratio, c_peak = paired([qz7, "compress", "auto", path, cont], ["xz", "-9e", "-T1", "-k", "-c", path],
                                     n, report, xzf, (cont,), short_pairs=15)
            peak = max(peak, c_peak)
            d_ratio, _ = paired([qz7, "decompress", cont, back], ["xz", "-d", "-c", xzf], max(n, 3), None,
                                os.path.join(work, "xback"), (back,), short_pairs=15)
            if set_name == "generated":
                peers["xz -9e"] = os.path.getsize(xzf)
            if c_ratio > 1.0:
                misses["compress"].append((name, round(c_ratio, 2)))
            if d_ratio > 1.5:
                misses["decompress"].append((name, round(d_ratio, 2)))
        best = min(peers, key=peers.get)
        limit = 3 * size + 64 * MB
        if peak > limit:
            misses["memory"].append((name, peak, limit))
        ratio = ours_size / peers[best]
        fmt = lambda r: f"{r:>7.2f}" if r is not None else f"{'-':>7}"
        print(f"{name[-52:]:52} {size:>11,} {domain:9} {ratio:>9.3f} {best:>12} {peak / MB:>8.1f} {limit / MB:>6.0f} "
              f"{fmt(c_ratio)} {fmt(d_ratio)}", flush=True)
        rows.append((ours_size, peers[best], ratio))
        if set_name != "generated":
            size_rows.append((set_name, ours_size, peers[best], ratio))
    if set_name != "generated":
        print(f"{set_name} set: compress auto / best of xz -9e, zstd -19, brotli -q 11, bzip2 -9: "
              f"{sum(r[0] for r in rows) / sum(r[1] for r in rows):.3f} of summed sizes, "
              f"median {statistics.median(r[2] for r in rows):.3f}")

print()
ratio_sum = sum(r[1] for r in size_rows) / sum(r[2] for r in size_rows)
ratio_median = statistics.median(r[3] for r in size_rows)
print(f"goal compress auto <= 0.85 x the best general-purpose tool per file, over both sets ({len(size_rows)} files): "
      f"{ratio_sum:.3f} of summed sizes, median {ratio_median:.3f}  {verdict(ratio_sum <= 0.85 and ratio_median <= 0.85)}")
print(f"goal compress <= 1.0 x xz -9e -T1 (files over 1 MB): {verdict(not misses['compress'])}"
      + (f"  misses: {misses['compress']}" if misses["compress"] else ""))
print(f"goal decompress <= 1.5 x xz -d (files over 1 MB): {verdict(not misses['decompress'])}"
      + (f"  misses: {misses['decompress']}" if misses["decompress"] else ""))
print(f"goal compress peak <= 3 x input + 64 MB: {verdict(not misses['memory'])}"
      + "".join(f"\n    {n}: {p / MB:.1f} MB, limit {l / MB:.1f} MB" for n, p, l in misses["memory"]))

# --stream: peak memory at the generated size and at twice it should not
# grow with the input. Chunks of about 1 MB give both sizes more chunks
# than the workers hold at once (half the generated size did not always:
# its peak was still climbing, and twice it came within 4% of it).
for kind, domain in (("log", "log"), ("ndjson", "json")):
    full = os.path.join(work, "gen." + kind)
    double = os.path.join(work, "double." + kind)
    with open(full, "rb") as src, open(double, "wb") as dst:
        data = src.read()
        dst.write(data + data)
    lines = data.count(b"\n")
    chunk_lines = str(max(1, lines * MB // len(data)))
    del data
    peaks = []
    for p in (full, double):
        _, peak = one_run([qz7, "compress", domain, p, os.path.join(work, "s.qz7"), "--stream", "--chunk-lines", chunk_lines],
                          None, (os.path.join(work, "s.qz7"),))
        one_run([qz7, "decompress", os.path.join(work, "s.qz7"), os.path.join(work, "sback")], None,
                (os.path.join(work, "sback"),))
        if not filecmp.cmp(p, os.path.join(work, "sback"), shallow=False):
            sys.exit(f"restored stream differs: {p}")
        peaks.append(peak)
    flat = peaks[1] <= peaks[0] * 1.15 + 8 * MB
    print(f"goal --stream {kind} peak flat: {peaks[0] / MB:.1f} MB at {os.path.getsize(full) / MB:.0f} MB input, "
          f"{peaks[1] / MB:.1f} MB at {os.path.getsize(double) / MB:.0f} MB  {verdict(flat)}")
    os.remove(double)
PY
