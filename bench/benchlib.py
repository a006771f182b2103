"""Timing the benchmarks share: whole processes with the child's own wall
time and peak memory, every run writing new files, and ratios against a
peer over pairs of runs taken in turn."""
import os
import statistics
import subprocess
import time


def run(cmd, stdout=subprocess.DEVNULL):
    """Wall seconds and peak resident bytes of one run (the child's own
    accounting, so no wrapper program adds to either)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}")
    return wall, usage.ru_maxrss * 1024


def one_run(cmd, stdout_path=None, fresh=()):
    """run(), its standard output to stdout_path when given. That file and
    the paths in fresh are removed first, outside the timing: replacing a
    file costs the file system more than writing a new one."""
    for path in tuple(fresh) + ((stdout_path,) if stdout_path else ()):
        if os.path.exists(path):
            os.remove(path)
    if stdout_path:
        with open(stdout_path, "wb") as out:
            return run(cmd, out)
    return run(cmd)


def paired(ours, theirs, n, ours_out=None, theirs_out=None, ours_files=(), short_pairs=0):
    """Ours and the peer's runs taken in turn, n pairs, the ratio pair by
    pair: a machine whose speed drifts moves both sides of a pair alike.
    While ours runs under 50 ms, the noisiest, pairs go on up to
    short_pairs. The median ratio and ours' highest peak."""
    ratios, ours_walls, peaks = [], [], []
    k = 0
    while k < n or (k < short_pairs and statistics.median(ours_walls) < 0.05):
        q, peak = one_run(ours, ours_out, ours_files)
        x, _ = one_run(theirs, theirs_out)
        ratios.append(q / x)
        ours_walls.append(q)
        peaks.append(peak)
        k += 1
    return statistics.median(ratios), max(peaks)
