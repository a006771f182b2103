#!/usr/bin/env bash
# Compares the osmxml_codec benchmark container with xz -9, zstd -19 --long,
# bzip2 -9 and the .osm.pbf that osmium-tool writes for the same data.
#
#   bench/osm_bench.sh [BUILD_DIR] [FILE.osm ...]
#
# Without files it uses the OSM samples of the test data (tests/data), each as
# shipped and rewritten into the codec's canonical element layout (same
# values, two-blank indent, attributes id, version, timestamp, lat, lon).
# The PBF column is left out when osmium is not installed.
set -euo pipefail

BUILD=${1:-/work/build-osm}
shift || true
PROG="$BUILD/bin/osmxml_bench"
[ -x "$PROG" ] || { echo "error: $PROG not found (build target osmxml_bench)" >&2; exit 1; }
for t in xz zstd bzip2 python3; do
  command -v "$t" >/dev/null || { echo "error: $t missing (run scripts/setup.sh)" >&2; exit 1; }
done
has_osmium=0
command -v osmium >/dev/null && has_osmium=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  for f in "$here"/../tests/data/osm/*.osm; do
    files+=("$f")
    canon="$work/canonical-$(basename "$f")"
    python3 - "$f" > "$canon" <<'PY'
import re, sys
def attr(s, n, d):
    m = re.search(r'[ \t]' + n + r'="([^"]*)"', s)
    return m.group(1) if m else d
text = open(sys.argv[1], encoding="utf-8").read()
out = []
for line in text.split("\n"):
    s = line.lstrip(" \t")
    res = line
    for k in ("node", "way", "relation"):
        if s.startswith("<" + k + " "):
            res = '  <%s id="%s" version="%s" timestamp="%s"' % (
                k, attr(s, "id", "0"), attr(s, "version", "1"), attr(s, "timestamp", "2020-08-10T00:00:00Z"))
            if k == "node":
                res += ' lat="%s" lon="%s"' % (attr(s, "lat", "0"), attr(s, "lon", "0"))
            res += "/>" if s.endswith("/>") else ">"
    if s.startswith(("<tag ", "<nd ", "<member ")):
        res = "    " + s
    if s in ("</node>", "</way>", "</relation>"):
        res = "  " + s
    out.append(res)
sys.stdout.write("\n".join(out))
PY
    files+=("$canon")
  done
fi

size() { stat -c %s "$1"; }
ratio() { if [ "$2" = "-" ]; then echo "-"; else awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3fx", a / b }'; fi; }

printf "%-48s %10s %9s %9s %9s %9s %9s | %8s %8s %8s %8s %s\n" \
  file bytes qz7 "xz -9" "zstd-19L" "bzip2 -9" pbf "qz7/xz" "qz7/zstd" "qz7/bz2" "qz7/pbf" lossless
status=0
for f in "${files[@]}"; do
  name=$(basename "$f")
  orig=$(size "$f")
  xz9=$(xz -9 -c "$f" | wc -c)
  zst=$(zstd -19 --long -q -c "$f" | wc -c)
  bz2=$(bzip2 -9 -c "$f" | wc -c)
  pbf="-"
  if [ $has_osmium -eq 1 ]; then
    if osmium cat --no-progress -F osm -o "$work/out.osm.pbf" -O "$f" 2>/dev/null; then
      pbf=$(size "$work/out.osm.pbf")
    fi
  fi
  pbf_arg=0
  [ "$pbf" != "-" ] && pbf_arg=$pbf
  set +e
  report=$("$PROG" "$f" 9 0 "$pbf_arg")
  rc=$?
  set -e
  if [ $rc -eq 1 ]; then
    echo "error: osmxml_bench failed on $f" >&2
    status=1
    continue
  fi
  qz7=$(printf "%s\n" "$report" | sed -n 's/^QZ-7 lossless: *\([0-9,]*\) bytes.*/\1/p' | tr -d ,)
  lossless=yes
  if [ $rc -ne 0 ]; then lossless=NO; status=2; fi
  printf "%-48s %10d %9d %9d %9d %9d %9s | %8s %8s %8s %8s %s\n" \
    "${name:0:48}" "$orig" "$qz7" "$xz9" "$zst" "$bz2" "$pbf" \
    "$(ratio "$qz7" "$xz9")" "$(ratio "$qz7" "$zst")" "$(ratio "$qz7" "$bz2")" "$(ratio "$qz7" "$pbf")" "$lossless"
done
[ $has_osmium -eq 1 ] || echo "(pbf column skipped: osmium-tool not installed)"
exit $status
