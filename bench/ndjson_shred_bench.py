#!/usr/bin/env python3
"""Benchmark of the plain NDJSON shredding codec.

usage: ndjson_shred_bench.py [--bin DIR] [--mb N] [FILE ...]

For each file (default: the sample event records and a generated file of
about N MB, default 16) prints the size of the shredding codec's benchmark
container against `xz -9`, `zstd -19 --long` and the derivation codec's
container, all measured in this run.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "tests", "data", "ndjson", "github-events-100.ndjson")


def find_bin(explicit):
    for d in [explicit, os.environ.get("QZ7_BIN"), os.path.join(HERE, "..", "..", "build-json", "bin"),
              os.path.join(HERE, "..", "build", "bin")]:
        if d and all(os.path.exists(os.path.join(d, p)) for p in ("ndjson_shred_pack", "ndjson_derive_pack")):
            return d
    sys.exit("ndjson_shred_pack / ndjson_derive_pack not found: build them and pass --bin DIR")


def piped_size(cmd):
    return len(subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout)


def packed_size(pack, path, tmp):
    box = os.path.join(tmp, "box")
    back = os.path.join(tmp, "back")
    subprocess.run([pack, "pack", path, box, "9"], check=True)
    subprocess.run([pack, "unpack", box, back], check=True)
    with open(path, "rb") as a, open(back, "rb") as b:
        same = a.read() == b.read()
    return os.path.getsize(box), same


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--mb", type=float, default=16)
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    bindir = find_bin(a.bin)
    for tool in ("xz", "zstd"):
        if not shutil.which(tool):
            sys.exit("missing peer tool: " + tool + " (scripts/setup.sh installs it)")
    status = 0
    with tempfile.TemporaryDirectory() as tmp:
        files = a.files
        if not files:
            gen = os.path.join(tmp, "events.ndjson")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_github_events.py"), gen, str(a.mb)],
                           check=True, stdout=subprocess.DEVNULL)
            files = [SAMPLE, gen]
        print("%-28s %12s %12s %18s %18s %18s %9s" % ("file", "bytes", "shred", "xz -9", "zstd -19 --long",
                                                       "derive", "lossless"))
        for path in files:
            size = os.path.getsize(path)
            shred, ok1 = packed_size(os.path.join(bindir, "ndjson_shred_pack"), path, tmp)
            derive, ok2 = packed_size(os.path.join(bindir, "ndjson_derive_pack"), path, tmp)
            xz = piped_size(["xz", "-9", "-c", "-T1", path])
            zstd = piped_size(["zstd", "-19", "--long", "-q", "-c", path])
            print("%-28s %12s %12s %10s %6.3fx %10s %6.3fx %10s %6.3fx %9s" % (
                os.path.basename(path)[:28], format(size, ","), format(shred, ","),
                format(xz, ","), shred / xz, format(zstd, ","), shred / zstd, format(derive, ","), shred / derive,
                "yes" if ok1 and ok2 else "NO"))
            if not (ok1 and ok2):
                status = 2
        print("(ratios: shred container size / peer size; below 1.000x the shredding codec is smaller)")
    return status


if __name__ == "__main__":
    sys.exit(main())
