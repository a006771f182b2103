#!/usr/bin/env bash
# Sizes and speeds of the log and vcf codecs against the general-purpose
# compressors, on every real log of each set, printed per set:
#   tests/data        logs/*.log, logs/loghub/*.log
#   tests/data/wide   logs/*/*.log
# with the goals:
#   log: structured <= 0.70 x xz -9e on the median of the set's logs, and
#        below 0.95 x xz -9e on every log;
#   log over 1 MB: codec encode no slower than xz -9e, decode no slower than
#        1.5 x xz -d, peak memory of `qz7 compress log` within 3 x input + 64 MB;
#   vcf: its own section below (bench/vcf_codec_bench.sh), on tests/data
#        and the wide set.
# The sets hold no log over 1 MB: the bench makes them, per set the set's
# logs joined in sorted order, and one log of bench/gen_log.py.
#
# The wide set's logs were split before any of them was looked at, in
# sorted path order, alternately, leaving out the loghub samples (the same
# files as tests/data/logs/loghub, which the codec was developed on):
#   development half: lnav/iis-w3c, lnav/shop-access, logstalgia/example-access,
#                     pgbadger/cloudnativepg-json, pgbadger/postgresql-rds,
#                     pgbadger/postgresql-syslog
#   check half:       lnav/laravel-stacktraces, lnav/strace, mtail/sftp-chroot,
#                     pgbadger/pgbouncer, pgbadger/postgresql-stderr, zeek/tor-ssl
# The log codec was tuned on the development half only; the medians of both
# halves are printed beside the set's.
#
# "structured" is the codec's stream set packed as the container holds it
# (magic and codec id included, integrity trailer not). enc/xz and dec/xz
# are the best of REPEAT in-process runs of the codec and of liblzma on the
# same bytes; c/xz and auto/xz time whole programs: `qz7 compress DOMAIN`
# and `qz7 compress auto` (verification and raw candidate included) against
# `xz -9e -T1`, each the best of REPEAT runs, taken in turn; d/xz (logs over
# 1 MB) times `qz7 decompress` against `xz -d` the same way.
# usage: bench/domain_codecs_bench.sh [BUILD_DIR]
set -euo pipefail
# EPOCHREALTIME and awk both read "." as the decimal point.
export LC_ALL=C
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
probe=$build/bin/domain_codec_probe
qz7=$build/bin/qz7
repeat=${REPEAT:-5}
[ -x "$probe" ] || { echo "error: $probe not built (cmake --build $build --target domain_codec_probe)" >&2; exit 2; }
[ -x "$qz7" ] || { echo "error: $qz7 not built (cmake --build $build --target qz7)" >&2; exit 2; }
for tool in xz zstd brotli bzip2 python3; do
  command -v $tool >/dev/null || { echo "error: $tool not installed" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "error: /usr/bin/time not installed" >&2; exit 2; }

rows=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$rows" "$scratch"' EXIT

check_half=" laravel-stacktraces.log strace.log sftp-chroot.log pgbouncer.log postgresql-stderr.log tor-ssl.log "
dev_half=" iis-w3c.log shop-access.log example-access.log cloudnativepg-json.log postgresql-rds.log postgresql-syslog.log "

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

# Logs over 1 MB: `qz7 decompress` and `xz -d` wall seconds (best of
# REPEAT, in turn; both outputs checked) and the peak memory of
# `qz7 compress log` in bytes.
large_times() {  # file
  local f=$1 i t0 d=999 x=999 peak
  rm -f "$scratch/c.qz7" "$scratch/x.xz"
  peak=$(/usr/bin/time -f %M "$qz7" compress log "$f" "$scratch/c.qz7" 2>&1 >/dev/null | tail -1)
  xz -9e -T1 -c "$f" >"$scratch/x.xz"
  for ((i = 0; i < repeat; i++)); do
    rm -f "$scratch/d.out" "$scratch/x.out"
    t0=$EPOCHREALTIME
    "$qz7" decompress "$scratch/c.qz7" "$scratch/d.out" >/dev/null
    d=$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v m="$d" 'BEGIN { d = b - a; print (d < m ? d : m) }')
    t0=$EPOCHREALTIME
    xz -d -c "$scratch/x.xz" >"$scratch/x.out"
    x=$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v m="$x" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  done
  cmp -s "$scratch/d.out" "$f" && cmp -s "$scratch/x.out" "$f" || { echo "error: $f did not restore" >&2; exit 1; }
  echo "$d $x $((peak * 1024))"
}

bench_file() {  # set domain group file
  local set=$1 domain=$2 group=$3 f=$4
  local out xz zs br bz samples=0 large="- - -" size
  out=$("$probe" "$domain" "$f" "$repeat")
  xz=$(xz -9e -T1 -c "$f" | wc -c)
  zs=$(zstd -19 --long -q -c "$f" | wc -c)
  br=$(brotli -q 11 -c "$f" | wc -c)
  bz=$(bzip2 -9 -c "$f" | wc -c)
  size=$(stat -c %s "$f")
  if [ "$domain" = vcf ] && grep -m1 '^#CHROM' "$f" | grep -q $'\tFORMAT'; then samples=1; fi
  if [ "$domain" = log ] && [ "$size" -gt $((1 << 20)) ]; then large=$(large_times "$f"); fi
  echo "$set $group $(basename "$f") $size $out $xz $zs $br $bz $samples $(program_times "$domain" "$f") $large" >>"$rows"
}

log_group() {  # set file
  local b
  b=$(basename "$2")
  case "$1:$2" in
    wide:*/loghub/*) echo seen ;;
    wide:*) if [[ "$check_half" == *" $b "* ]]; then echo check; elif [[ "$dev_half" == *" $b "* ]]; then echo dev; else echo new; fi ;;
    *:*/loghub/*) echo loghub ;;
    *) echo small ;;
  esac
}

python3 "$here/bench/gen_log.py" "$scratch/gen_log_8MiB.log" 8
for set in main wide; do
  if [ $set = main ]; then
    data=$here/tests/data
    logs=$(ls "$data"/logs/*.log "$data"/logs/loghub/*.log)
  else
    data=$here/tests/data/wide
    logs=$(ls "$data"/logs/*/*.log)
  fi
  for f in $logs; do bench_file $set log "$(log_group $set "$f")" "$f"; done
  # shellcheck disable=SC2086
  cat $(echo "$logs" | sort) >"$scratch/${set}_logs_joined.log"
  bench_file $set log large "$scratch/${set}_logs_joined.log"
done
bench_file main log large "$scratch/gen_log_8MiB.log"

awk '
function med(a, n,   i, j, t) {
  if (n == 0) return 0
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function goal(ok) { return ok ? "met" : "NOT met" }
BEGIN {
  hdr = sprintf("%-4s %-6s %-30s %9s %8s %8s %8s %8s %8s %6s %6s %5s %5s %5s %6s %5s %7s", "set", "group", "file", "bytes", "ours", "xz-9e", "zstd19L", "brotli11", "bzip2-9", "/xz", "/bz2", "enc/xz", "dec/xz", "c/xz", "auto/xz", "d/xz", "peakMB")
}
{
  set = $1; g = $2; ours = $5; enc = $6; dec = $7; xzenc = $10; xzdec = $11; xz = $12; bz = $15; samples = $16
  rx = ours / xz; rb = ours / bz; re = enc / xzenc; rd = dec / xzdec; pc = $17 / $19; pa = $18 / $19
  dx = $20 == "-" ? "-" : sprintf("%.2f", $20 / $21)
  pk = $22 == "-" ? "-" : sprintf("%.1f", $22 / 1048576)
  line[++nl] = sprintf("%-4s %-6s %-30s %9d %8d %8d %8d %8d %8d %6.3f %6.3f %5.2f %5.2f %5.2f %6.2f %5s %7s", set, g, $3, $4, ours, xz, $13, $14, bz, rx, rb, re, rd, pc, pa, dx, pk)
  sets[set] = 1
  if (g == "large") {
    # Time and memory goals: logs over 1 MB.
    if (re > 1 || rd > 1.5) { tfail[set] = tfail[set] " " $3 }
    if ($22 != "-" && $22 > 3 * $4 + 64 * 1048576) { mfail[set] = mfail[set] " " $3 }
    if (re > maxe[set]) maxe[set] = re
    if (rd > maxd[set]) maxd[set] = rd
    nlarge[set]++
    next
  }
  nlog[set]++; lx[set, nlog[set]] = rx
  ng[set, g]++; gx[set, g, ng[set, g]] = rx
  if (rx >= 0.95) { lfail[set] = lfail[set] " " $3 }
  if (rx > worst[set]) { worst[set] = rx; worstf[set] = $3 }
}
END {
  print hdr
  for (i = 1; i <= nl; i++) print line[i]
  for (si = 1; si <= 2; si++) {
    set = si == 1 ? "main" : "wide"
    if (!(set in sets)) continue
    n = nlog[set]; for (i = 1; i <= n; i++) a[i] = lx[set, i]
    m = med(a, n)
    printf "\n[%s] logs: median ours/xz %.3f over %d logs, worst %.3f (%s)", set, m, n, worst[set], worstf[set]
    split("loghub small seen dev check", gs, " ")
    for (k = 1; k <= 5; k++) {
      gname = gs[k]; c = ng[set, gname]
      if (!c) continue
      for (i = 1; i <= c; i++) b[i] = gx[set, gname, i]
      printf " | %s median %.3f (%d)", gname, med(b, c), c
    }
    printf "\n"
    printf "[%s] goal log median <= 0.70 x xz -9e: %s (%.3f)\n", set, goal(m <= 0.70), m
    printf "[%s] goal every log below 0.95 x xz -9e: %s%s\n", set, goal(lfail[set] == ""), lfail[set]
    if (nlarge[set]) {
      printf "[%s] goal logs over 1 MB: encode <= 1.0 x xz -9e, decode <= 1.5 x xz -d (in process): %s (worst %.2f, %.2f)%s\n", set, goal(tfail[set] == ""), maxe[set], maxd[set], tfail[set]
      printf "[%s] goal logs over 1 MB: qz7 compress log peak <= 3 x input + 64 MB: %s%s\n", set, goal(mfail[set] == ""), mfail[set]
    }
  }
}' "$rows"

# ---------------------------------------------------------------- vcf
echo
echo "vcf codec"
REPEAT=${VCF_REPEAT:-3} "$here/bench/vcf_codec_bench.sh" "$build" "$here/tests/data"
