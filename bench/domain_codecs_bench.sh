#!/usr/bin/env bash
# Sizes and speeds of the log and vcf codecs against the general-purpose
# compressors on every real log and VCF under tests/data, with the goals:
#   log: structured <= 0.70 x xz -9e on the median of logs/loghub, below
#        xz -9e on every log;
#   vcf: its own section below (bench/vcf_codec_bench.sh), on tests/data
#        and the wide set;
#   speed: encode no slower than xz -9e, decode no slower than xz -d.
# "structured" is the codec's stream set packed as the container holds it
# (magic and codec id included, integrity trailer not). enc/xz and dec/xz
# are the best of REPEAT in-process runs of the codec and of liblzma on the
# same bytes; c/xz and auto/xz time whole programs: `qz7 compress DOMAIN`
# and `qz7 compress auto` (verification and raw candidate included) against
# `xz -9e -T1`, each the best of REPEAT runs, taken in turn.
# usage: bench/domain_codecs_bench.sh [BUILD_DIR] [DATA_DIR]
set -euo pipefail
# EPOCHREALTIME and awk both read "." as the decimal point.
export LC_ALL=C
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
data=${2:-$here/tests/data}
probe=$build/bin/domain_codec_probe
qz7=$build/bin/qz7
repeat=${REPEAT:-5}
[ -x "$probe" ] || { echo "error: $probe not built (cmake --build $build --target domain_codec_probe)" >&2; exit 2; }
[ -x "$qz7" ] || { echo "error: $qz7 not built (cmake --build $build --target qz7)" >&2; exit 2; }
for tool in xz zstd brotli bzip2; do
  command -v $tool >/dev/null || { echo "error: $tool not installed" >&2; exit 2; }
done

rows=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$rows" "$scratch"' EXIT

# Wall seconds of the three programs on one file, best of REPEAT runs each,
# run in turn so that a busy machine weighs on all of them alike. Each run
# writes a new file: the one before is removed outside the timing, as
# replacing a file costs the file system more (and costs a rename more than
# the truncation of a redirection).
program_times() {  # domain file
  local domain=$1 f=$2 i t0 c=999 a=999 x=999
  for ((i = 0; i < repeat; i++)); do
    rm -f "$scratch/c.qz7" "$scratch/a.qz7" "$scratch/x.xz"
    t0=$EPOCHREALTIME
    "$qz7" compress "$domain" "$f" "$scratch/c.qz7" >/dev/null
    c=$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v m="$c" 'BEGIN { d = b - a; print (d < m ? d : m) }')
    t0=$EPOCHREALTIME
    "$qz7" compress auto "$f" "$scratch/a.qz7" >/dev/null
    a=$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v m="$a" 'BEGIN { d = b - a; print (d < m ? d : m) }')
    t0=$EPOCHREALTIME
    xz -9e -T1 -c "$f" >"$scratch/x.xz"
    x=$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v m="$x" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  done
  echo "$c $a $x"
}

bench_file() {  # domain group file
  local domain=$1 group=$2 f=$3
  local out xz zs br bz samples=0
  out=$("$probe" "$domain" "$f" "$repeat")
  xz=$(xz -9e -T1 -c "$f" | wc -c)
  zs=$(zstd -19 --long -q -c "$f" | wc -c)
  br=$(brotli -q 11 -c "$f" | wc -c)
  bz=$(bzip2 -9 -c "$f" | wc -c)
  if [ "$domain" = vcf ] && grep -m1 '^#CHROM' "$f" | grep -q $'\tFORMAT'; then samples=1; fi
  echo "$group $(basename "$f") $(stat -c %s "$f") $out $xz $zs $br $bz $samples $(program_times "$domain" "$f")" >>"$rows"
}

for f in "$data"/logs/loghub/*.log; do bench_file log loghub "$f"; done
for f in "$data"/logs/*.log; do bench_file log logs "$f"; done

awk '
function med(a, n,   i, j, t) {
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
BEGIN {
  printf "%-7s %-28s %9s %9s %9s %9s %9s %9s %7s %7s %6s %6s %6s %7s\n", "group", "file", "bytes", "ours", "xz-9e", "zstd19L", "brotli11", "bzip2-9", "/xz", "/bz2", "enc/xz", "dec/xz", "c/xz", "auto/xz"
}
{
  g = $1; ours = $4; enc = $5; dec = $6; xzs = $8; xzenc = $9; xzdec = $10; xz = $11; bz = $14; samples = $15
  rx = ours / xz; rb = ours / bz; re = enc / xzenc; rd = dec / xzdec
  pc = $16 / $18; pa = $17 / $18
  printf "%-7s %-28s %9d %9d %9d %9d %9d %9d %7.3f %7.3f %6.2f %6.2f %6.2f %7.2f\n", g, $2, $3, ours, xz, $12, $13, bz, rx, rb, re, rd, pc, pa
  n[g]++; rxs[g, n[g]] = rx; res[++ne] = re; rds[ne] = rd; pcs[ne] = pc; pas[ne] = pa
  if (pc > maxpc) { maxpc = pc; worstc = $2 }
  if (pa > maxpa) { maxpa = pa; worsta = $2 }
  if (rx >= 1) { below_xz_fail++; fails = fails " " $2 }
}
END {
  for (i = 1; i <= n["loghub"]; i++) lh[i] = rxs["loghub", i]
  m = med(lh, n["loghub"])
  for (i = 1; i <= n["logs"]; i++) sl[i] = rxs["logs", i]
  printf "\nmedians: loghub ours/xz %.3f | small logs ours/xz %.3f | enc/xz %.2f | dec/xz %.2f\n", m, med(sl, n["logs"]), med(res, ne), med(rds, ne)
  maxe = 0; maxd = 0
  for (i = 1; i <= ne; i++) { if (res[i] > maxe) maxe = res[i]; if (rds[i] > maxd) maxd = rds[i] }
  printf "goal log median <= 0.70 x xz on loghub: %s (%.3f)\n", m <= 0.70 ? "met" : "NOT met", m
  printf "goal below xz -9e on every file: %s%s\n", below_xz_fail ? "NOT met:" : "met", fails
  printf "goal encode no slower than xz -9e: %s (worst %.2fx)\n", maxe <= 1 ? "met" : "NOT met", maxe
  printf "goal decode no slower than xz -d: %s (worst %.2fx)\n", maxd <= 1 ? "met" : "NOT met", maxd
  for (i = 1; i <= ne; i++) { pc2[i] = pcs[i]; pa2[i] = pas[i] }
  printf "programs: compress DOMAIN / xz -9e -T1 median %.2f, worst %.2f (%s); compress auto / xz median %.2f, worst %.2f (%s)\n", med(pc2, ne), maxpc, worstc, med(pa2, ne), maxpa, worsta
  printf "goal compress program no slower than xz -9e -T1: %s\n", maxpc <= 1 && maxpa <= 1 ? "met" : "NOT met"
}' "$rows"

# ---------------------------------------------------------------- vcf
echo
echo "vcf codec"
REPEAT=${VCF_REPEAT:-3} "$here/bench/vcf_codec_bench.sh" "$build" "$data"
