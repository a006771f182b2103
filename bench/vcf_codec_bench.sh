#!/usr/bin/env bash
# The vcf codec on the VCFs of tests/data, of the wide set (tests/data/wide)
# and on a generated wide file, per set, against the general-purpose
# compressors, with the goals:
#   size: every multi-sample VCF (two samples or more, over 4 KiB)
#         <= 0.80 x bzip2 -9; every other VCF (sites-only, one sample, tiny:
#         4 KiB or less) below xz -9e;
#   memory: whole-file compress peak <= 3 x input + 64 MB, every file;
#   speed, files over 1 MB: `qz7 compress vcf` <= 1.0 x `xz -9e -T1`,
#         `qz7 decompress` <= 1.5 x `xz -d`.
# The wide set was split before any of its VCFs was looked at: its VCFs in
# sorted order (LC_ALL=C), alternately to development and check:
#   development: vcf-large/glnexus/NA12878-haplotypecaller.g.vcf,
#     vcf/cyvcf2/isaac-trio.vcf, vcf/rsamtools/ex1-mpileup-allsites.vcf,
#     vcf/structuralvariantannotation/colo829_somatic_manta.vcf,
#     vcf/vcfgo/1kg-phase3-2504samples.vcf;
#   check: vcf/cyvcf2/gatk-vep-189samples.vcf,
#     vcf/mutationalpatterns/blood-AC.vcf,
#     vcf/structuralvariantannotation/colo829_somatic_gridss.vcf,
#     vcf/vcfanno/exac-sites.vcf.
# The codec was tuned on tests/data and the development half only; both
# halves are reported. The generated file (bench/gen_wide_vcf.py: 629
# samples, genotype fields mostly "./.:.:.:.:.,.,.:.:./.") stands for the
# wide missing-heavy files of the held-out set.
# "ours" is the container `qz7 compress vcf` writes (integrity trailer
# included, raw fallback allowed); peak is its whole-process resident peak.
# c/xz and d/xz (files over 1 MB) are medians over REPEAT pairs of runs, ours
# and xz's in turn, up to 15 pairs while ours runs under 50 ms.
# usage: bench/vcf_codec_bench.sh [BUILD_DIR] [DATA_DIR]
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
data=${2:-$here/tests/data}
qz7=$build/bin/qz7
[ -x "$qz7" ] || { echo "error: $qz7 not built (cmake --build $build --target qz7)" >&2; exit 2; }
for tool in xz bzip2 python3; do
  command -v $tool >/dev/null || { echo "error: $tool not installed" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/bench/gen_wide_vcf.py" "$work/generated-629samples.vcf"

PYTHONPATH="$here/bench${PYTHONPATH:+:$PYTHONPATH}" python3 - "$qz7" "$data" "$work" "${REPEAT:-3}" <<'PY'
import os, subprocess, sys, filecmp

from benchlib import one_run, paired

qz7, data, work, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
MB = 1 << 20
wide = os.path.join(data, "wide")

def vcfs(*dirs):
    out = []
    for d in dirs:
        if os.path.isdir(d):
            for root, _, names in os.walk(d):
                out += [os.path.join(root, n) for n in names if n.endswith(".vcf")]
    return sorted(out)

# The wide set's split: alternate files in sorted order, development first.
wide_all = vcfs(os.path.join(wide, "vcf"), os.path.join(wide, "vcf-large"))
sets = [
    ("tests/data", vcfs(os.path.join(data, "vcf"), os.path.join(data, "vcf-large"))),
    ("wide: development", wide_all[0::2]),
    ("wide: check", wide_all[1::2]),
    ("generated", [os.path.join(work, "generated-629samples.vcf")]),
]

def samples_of(path):
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b"#CHROM"):
                fields = line.rstrip(b"\r\n").split(b"\t")
                return max(0, len(fields) - 9)
            if not line.startswith(b"#"):
                return 0
    return 0

def verdict(ok):
    return "met" if ok else "NOT met"

cont, back, xzf = os.path.join(work, "out.qz7"), os.path.join(work, "out.back"), os.path.join(work, "x.xz")
print(f"{'file':44} {'bytes':>10} {'smp':>5} {'ours':>9} {'xz-9e':>9} {'bzip2-9':>9} {'/xz':>6} {'/bz2':>6} "
      f"{'peakMB':>7} {'limit':>6} {'c/xz':>5} {'d/xz':>5}")
for name, files in sets:
    print(f"-- {name}")
    misses = {"size": [], "memory": [], "compress": [], "decompress": []}
    for path in files:
        size = os.path.getsize(path)
        nsamples = samples_of(path)
        c = d = None
        if size > 1_000_000:
            # Runs of a few tens of ms are the noisiest: more pairs for them.
            c, peak = paired([qz7, "compress", "vcf", path, cont], ["xz", "-9e", "-T1", "-k", "-c", path], reps,
                             None, xzf, (cont,), short_pairs=15)
            d, _ = paired([qz7, "decompress", cont, back], ["xz", "-d", "-c", xzf], max(reps, 3), None,
                          os.path.join(work, "x.back"), (back,), short_pairs=15)
        else:
            _, peak = one_run([qz7, "compress", "vcf", path, cont], None, (cont,))
            one_run(["xz", "-9e", "-T1", "-k", "-c", path], xzf)
            one_run([qz7, "decompress", cont, back], None, (back,))
        if not filecmp.cmp(path, back, shallow=False):
            sys.exit(f"error: restored bytes differ: {path}")
        ours, xz = os.path.getsize(cont), os.path.getsize(xzf)
        bz = len(subprocess.run(["bzip2", "-9", "-c", path], check=True, capture_output=True).stdout)
        rx, rb = ours / xz, ours / bz
        limit = 3 * size + 64 * MB
        label = os.path.relpath(path, data) if path.startswith(data) else os.path.basename(path)
        print(f"{label[-44:]:44} {size:>10,} {nsamples:>5} {ours:>9,} {xz:>9,} {bz:>9,} {rx:>6.3f} {rb:>6.3f} "
              f"{peak / MB:>7.1f} {limit / MB:>6.0f} " + (f"{c:>5.2f} {d:>5.2f}" if c is not None else f"{'-':>5} {'-':>5}"),
              flush=True)
        multi = nsamples >= 2 and size > 4096
        if multi and rb > 0.80:
            misses["size"].append(f"{label} {rb:.3f} x bzip2")
        if not multi and rx >= 1:
            misses["size"].append(f"{label} {rx:.3f} x xz")
        if peak > limit:
            misses["memory"].append(f"{label} {peak / MB:.1f} MB")
        if c is not None and c > 1.0:
            misses["compress"].append(f"{label} {c:.2f} x")
        if d is not None and d > 1.5:
            misses["decompress"].append(f"{label} {d:.2f} x")
    for goal, text in (("size", "multi-sample <= 0.80 x bzip2 -9, the others below xz -9e"),
                       ("memory", "compress peak <= 3 x input + 64 MB"),
                       ("compress", "compress <= 1.0 x xz -9e -T1 (files over 1 MB)"),
                       ("decompress", "decompress <= 1.5 x xz -d (files over 1 MB)")):
        m = misses[goal]
        print(f"goal {name}: {text}: {verdict(not m)}" + (": " + "; ".join(m) if m else ""))
PY
