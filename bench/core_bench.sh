#!/usr/bin/env bash
# Core speed and memory against xz, on the real files of tests/data and on a
# generated log and NDJSON file. Prints each figure beside its goal:
#   compress wall time   <= 1.0 x `xz -9e -T1`   (files over 1 MB)
#   decompress wall time <= 1.5 x `xz -d`         (of the xz -9e file)
#   whole-file compress peak memory <= 3 x input + 64 MB
#   --stream peak memory flat in the input size (half size vs full size)
#   start-up and a tiny container's decompress <= 1.5 x xz
# Ratios are medians over pairs of runs, ours and xz's in turn (REPS pairs,
# up to 15 for runs under 50 ms; the machine may be shared); every container
# is restored and compared with its input. Each timed run of either side
# writes new files: the outputs of the run before are removed first, outside
# the timing (replacing a file that exists costs the file system more, and
# costs a rename more than a truncation).
# usage: bench/core_bench.sh [generated_MiB=32] [reps=3]
#   (the goal's figure is 100 MiB; xz -9e alone takes minutes at that size)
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

python3 - "$qz7" "$work" "$reps" "$mib" <<'PY'
import os, statistics, subprocess, sys, filecmp, time

qz7, work, reps, mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
MB = 1 << 20

def run(cmd, stdout=subprocess.DEVNULL):
    """Wall seconds and peak resident bytes of one run (the child's own
    accounting, so no wrapper program adds to either)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, cmd)
    return wall, usage.ru_maxrss * 1024

def one_run(cmd, stdout_path=None, fresh=()):
    """fresh: outputs removed before the clock starts, so that each run
    writes new files whichever way it writes them (a file replaced by rename
    and one truncated when opened cost the file system differently)."""
    for path in fresh + ((stdout_path,) if stdout_path else ()):
        if os.path.exists(path):
            os.remove(path)
    if stdout_path:
        with open(stdout_path, "wb") as out:
            return run(cmd, out)
    return run(cmd)

def median_run(cmd, n, stdout_path=None):
    walls, peaks = [], []
    for _ in range(n):
        w, p = one_run(cmd, stdout_path)
        walls.append(w); peaks.append(p)
    return statistics.median(walls), max(peaks)

# Ours and xz's runs taken in turn, the ratio pair by pair: a machine whose
# speed drifts moves both sides of a pair alike. Short runs are the noisiest
# and get more pairs.
def paired(ours, theirs, n, ours_out=None, theirs_out=None, ours_files=()):
    ratios, ours_walls, peaks = [], [], []
    k = 0
    while k < n or (k < 15 and statistics.median(ours_walls) < 0.05):
        q, peak = one_run(ours, ours_out, ours_files)
        x, _ = one_run(theirs, theirs_out)
        ratios.append(q / x); ours_walls.append(q); peaks.append(peak)
        k += 1
    return statistics.median(ratios), max(peaks)

def verdict(ok):
    return "met" if ok else "NOT met"

inputs = []
for root, _, names in os.walk("tests/data"):
    for n in sorted(names):
        if n in ("README.md", "SOURCES.tsv", "LICENSE") or n.endswith(".qz7"):
            continue
        inputs.append(os.path.join(root, n))
inputs.sort()
inputs += [os.path.join(work, "gen.log"), os.path.join(work, "gen.ndjson")]

# Start-up: the fixed cost every run pays, and a tiny container restored,
# each against xz on the same payload (batches of runs taken in turn).
# cmd: the command, or a function of the run's number giving it (a run that
# writes a file then writes a new one, as xz's runs write to /dev/null).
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
print()

rows, misses = [], {"compress": [], "decompress": [], "memory": []}
print(f"{'file':46} {'size':>11} {'domain':9} {'c/xz9e':>7} {'d/xz-d':>7} {'peak MB':>8} {'limit':>6} {'size/xz':>7}")
for path in inputs:
    size = os.path.getsize(path)
    big = path.startswith(work)
    n = 1 if big and size > 8 * MB else reps
    cont, back, xzf = os.path.join(work, "c.qz7"), os.path.join(work, "back"), os.path.join(work, "f.xz")
    report = os.path.join(work, "report.txt")
    c_ratio, c_peak = paired([qz7, "compress", "auto", path, cont], ["xz", "-9e", "-T1", "-k", "-c", path], n,
                             report, xzf, (cont,))
    domain = "?"
    for line in open(report, errors="replace"):
        if "selected codec:" in line:
            domain = line.split("selected codec:")[1].split()[0]
    d_ratio, _ = paired([qz7, "decompress", cont, back], ["xz", "-d", "-c", xzf], max(n, 3), None,
                        os.path.join(work, "xback"), (back,))
    if not filecmp.cmp(path, back, shallow=False):
        sys.exit(f"restored bytes differ: {path}")
    limit = 3 * size + 64 * MB
    name = os.path.basename(path) if big else os.path.relpath(path, "tests/data")
    size_ratio = os.path.getsize(cont) / os.path.getsize(xzf)
    print(f"{name:46} {size:>11,} {domain:9} {c_ratio:>7.2f} {d_ratio:>7.2f} {c_peak / MB:>8.1f} {limit / MB:>6.0f} "
          f"{size_ratio:>7.3f}", flush=True)
    if size > 1_000_000 and c_ratio > 1.0:
        misses["compress"].append((name, c_ratio))
    if d_ratio > 1.5:
        misses["decompress"].append((name, d_ratio))
    if c_peak > limit:
        misses["memory"].append((name, c_peak / size))
    rows.append((name, size, c_ratio, d_ratio, c_peak))

print()
big_rows = [r for r in rows if r[1] > 1_000_000]
print(f"goal compress <= 1.0 x xz -9e -T1 (files over 1 MB): worst {max(r[2] for r in big_rows):.2f} x  "
      f"{verdict(not misses['compress'])}" + (f"  misses: {misses['compress']}" if misses["compress"] else ""))
print(f"goal decompress <= 1.5 x xz -d: worst {max(r[3] for r in rows):.2f} x, median "
      f"{statistics.median(r[3] for r in rows):.2f} x  {verdict(not misses['decompress'])}"
      + (f"  ({len(misses['decompress'])} files over)" if misses["decompress"] else ""))
print(f"goal compress peak <= 3 x input + 64 MB: {verdict(not misses['memory'])}"
      + ("".join(f"\n    {n}: {r:.1f} x input" for n, r in misses["memory"]) if misses["memory"] else ""))

# --stream: peak memory at half and full size should not grow with the input.
for kind, domain in (("log", "log"), ("ndjson", "json")):
    full = os.path.join(work, "gen." + kind)
    half = os.path.join(work, "half." + kind)
    with open(full, "rb") as src, open(half, "wb") as dst:
        data = src.read(os.path.getsize(full) // 2)
        dst.write(data[: data.rfind(b"\n") + 1])
    peaks = []
    for p in (half, full):
        _, peak = median_run([qz7, "compress", domain, p, os.path.join(work, "s.qz7"), "--stream"], 1)
        subprocess.run([qz7, "decompress", os.path.join(work, "s.qz7"), os.path.join(work, "sback")], check=True,
                       stdout=subprocess.DEVNULL)
        if not filecmp.cmp(p, os.path.join(work, "sback"), shallow=False):
            sys.exit(f"restored stream differs: {p}")
        peaks.append(peak)
    flat = peaks[1] <= peaks[0] * 1.15 + 8 * MB
    print(f"goal --stream {kind} peak flat: {peaks[0] / MB:.1f} MB at {os.path.getsize(half) / MB:.0f} MB input, "
          f"{peaks[1] / MB:.1f} MB at {os.path.getsize(full) / MB:.0f} MB  {verdict(flat)}")
PY
