#!/usr/bin/env python3
"""Benchmark of the NDJSON derivation codec against general-purpose tools.

usage: ndjson_derive_bench.py [--bin DIR] [--mb N] [FILE]

Without FILE a file of GitHub-style event records of about N MB (default 16)
is generated from the sample records (gen_github_events.py). Prints the size
of the codec's benchmark container against `xz -9`, `zstd -19 --long` and
`brotli -q 11` of the same file, and compress and decompress speed in MB/s
against `xz -9`, all measured in this run.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def find_bin(explicit):
    for d in [explicit, os.environ.get("QZ7_BIN"), os.path.join(HERE, "..", "..", "build-json", "bin"),
              os.path.join(HERE, "..", "build", "bin")]:
        if d and os.path.exists(os.path.join(d, "ndjson_derive_pack")):
            return d
    sys.exit("ndjson_derive_pack not found: build it and pass --bin DIR")


def timed(cmd, stdout=None):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=stdout)
    return time.perf_counter() - t


def tool_size(cmd, path, tmp):
    out = os.path.join(tmp, "tool.out")
    with open(out, "wb") as f:
        secs = timed(cmd + [path], stdout=f)
    return os.path.getsize(out), secs, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--mb", type=float, default=16)
    ap.add_argument("file", nargs="?")
    a = ap.parse_args()
    bindir = find_bin(a.bin)
    pack = os.path.join(bindir, "ndjson_derive_pack")
    for tool in ("xz", "zstd", "brotli"):
        if not shutil.which(tool):
            sys.exit("missing peer tool: " + tool + " (scripts/setup.sh installs it)")
    with tempfile.TemporaryDirectory() as tmp:
        path = a.file
        if not path:
            path = os.path.join(tmp, "events.ndjson")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_github_events.py"), path, str(a.mb)],
                           check=True, stdout=subprocess.DEVNULL)
        size = os.path.getsize(path)
        mb = size / 1e6
        box = os.path.join(tmp, "events.qz7b")
        back = os.path.join(tmp, "events.back")
        t_pack = timed([pack, "pack", path, box, "9"])
        t_unpack = timed([pack, "unpack", box, back])
        with open(path, "rb") as f1, open(back, "rb") as f2:
            lossless = f1.read() == f2.read()
        ours = os.path.getsize(box)
        xz_size, t_xz, xz_out = tool_size(["xz", "-9", "-c", "-T1"], path, tmp)
        with open(os.devnull, "wb") as devnull:
            t_unxz = timed(["xz", "-d", "-c", "-T1", xz_out], stdout=devnull)
        zstd_size, _, _ = tool_size(["zstd", "-19", "--long", "-q", "-c"], path, tmp)
        brotli_size, _, _ = tool_size(["brotli", "-q", "11", "-c"], path, tmp)

        print("input: %s (%s bytes)" % (os.path.basename(path), format(size, ",")))
        print("%-22s %14s %10s %14s" % ("", "bytes", "% input", "ours / peer"))
        print("%-22s %14s %9.2f%% %14s" % ("ndjson_derive_codec", format(ours, ","), 100.0 * ours / size, ""))
        for name, n in (("xz -9", xz_size), ("zstd -19 --long", zstd_size), ("brotli -q 11", brotli_size)):
            print("%-22s %14s %9.2f%% %13.3fx" % (name, format(n, ","), 100.0 * n / size, ours / n))
        print()
        c_ours, c_xz = mb / t_pack, mb / t_xz
        d_ours, d_xz = mb / t_unpack, mb / t_unxz
        print("compress MB/s:   ndjson_derive_codec %8.2f   xz -9 %8.2f   ratio %6.2fx" % (c_ours, c_xz, c_ours / c_xz))
        print("decompress MB/s: ndjson_derive_codec %8.2f   xz -d %8.2f   ratio %6.2fx" % (d_ours, d_xz, d_ours / d_xz))
        print("lossless round trip: %s" % ("yes" if lossless else "NO"))
        return 0 if lossless else 2


if __name__ == "__main__":
    sys.exit(main())
