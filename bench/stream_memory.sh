#!/usr/bin/env bash
# Streams a generated log and a generated NDJSON file (1 GiB each by
# default) through the line-chunk compressor and prints, for each, beside
# `xz -9e -T0` on the same input and the same cores:
#   compress wall time / xz's     (goal <= 1.0)
#   container size / xz's         (goal below 1.0)
#   peak memory at half and at full size (goal: flat, not growing with the
#   input)
# and checks that every container restores identically. Then a bounded-memory
# restore: raw containers that expand to EXPAND_MIB are restored to /dev/null
# beside `xz -d` / `zstd -d` on the same payload.
# usage: bench/stream_memory.sh [size_in_MiB=1024] [chunk_lines=500000]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
chunk=${2:-500000}
qz7=build/bin/qz7
[ -x "$qz7" ] || scripts/build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rss() { awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2 * 1024}' "$1"; }
wall() { awk '/Elapsed \(wall clock\)/ {n=split($NF,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$1"; }

echo "cores: $(nproc)"
python3 bench/gen_log.py "$work/big.log" "$mib"
python3 bench/gen_github_events.py "$work/big.ndjson" "$mib" > /dev/null
for kind in log ndjson; do
  domain=$kind; [ $kind = ndjson ] && domain=json
  input="$work/big.$kind"
  in_size=$(stat -c %s "$input")
  head -c "$((in_size / 2))" "$input" | python3 -c "import sys; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(d[:d.rfind(b'\n')+1])" > "$work/half.$kind"
  /usr/bin/time -v "$qz7" compress $domain "$work/half.$kind" "$work/half.qz7" --stream --chunk-lines "$chunk" \
    > /dev/null 2> "$work/time_half.txt"
  rm -f "$work/half.qz7" "$work/half.$kind"
  /usr/bin/time -v "$qz7" compress $domain "$input" "$work/big.qz7" --stream --chunk-lines "$chunk" \
    > "$work/report.txt" 2> "$work/time.txt"
  cat "$work/report.txt"
  /usr/bin/time -v xz -9e -T0 -c "$input" > "$work/big.xz" 2> "$work/time_xz.txt"
  /usr/bin/time -v "$qz7" decompress "$work/big.qz7" "$work/back" > /dev/null 2> "$work/time_d.txt"
  cmp "$input" "$work/back" && echo "restored     : identical"
  rm -f "$work/back"
  python3 - "$in_size" "$(stat -c %s "$work/big.qz7")" "$(stat -c %s "$work/big.xz")" "$(wall "$work/time.txt")" \
    "$(wall "$work/time_xz.txt")" "$(rss "$work/time_half.txt")" "$(rss "$work/time.txt")" "$(rss "$work/time_xz.txt")" \
    "$kind" <<'PY'
import sys
size, ours, xz, t, t_xz, peak_half, peak, peak_xz = (float(a) for a in sys.argv[1:9])
kind = sys.argv[9]
MB = 1 << 20
ok = lambda c: "met" if c else "NOT met"
print(f"{kind}: input {size / MB:,.0f} MiB; --stream {t:.1f} s, xz -9e -T0 {t_xz:.1f} s")
print(f"goal {kind} --stream time <= 1.0 x xz -9e -T0: {t / t_xz:.2f} x  {ok(t <= t_xz)}")
print(f"goal {kind} --stream size below xz -9e -T0: {ours:,.0f} against {xz:,.0f} B = {ours / xz:.3f} x  {ok(ours < xz)}")
print(f"goal {kind} --stream peak memory flat: {peak_half / MB:.0f} MB at half size, {peak / MB:.0f} MB at full size "
      f"(xz -9e -T0: {peak_xz / MB:.0f} MB)  {ok(peak <= peak_half * 1.15 + 8 * MB)}")
PY
  rm -f "$work/big.qz7" "$work/big.xz" "$input"
done

# Bounded-memory restore: raw containers (an xz -9 payload, as compress
# writes, and a zstd -19 one) that expand to EXPAND_MIB (2 GiB by default)
# are restored to /dev/null; peak memory is printed beside `xz -d` /
# `zstd -d` on the same payload. Memory is the decoder's window (64 MiB for
# xz -9, 8 MiB for zstd -19) plus two 1 MiB pieces plus the program itself.
expand=${EXPAND_MIB:-2048}
digest=$(head -c "$((expand * 1024 * 1024))" /dev/zero | sha256sum | cut -c1-64)
for tool in xz zstd; do
  if [ $tool = xz ]; then backend=0; head -c "$((expand * 1024 * 1024))" /dev/zero | xz -9 -T1 -c > "$work/zeros.pl"
  else backend=1; head -c "$((expand * 1024 * 1024))" /dev/zero | zstd -19 -q -c > "$work/zeros.pl"; fi
  # magic, raw codec id 255, back-end; payload; SHA-256 trailer.
  python3 - "$work/zeros.pl" "$work/zeros.qz7" "$digest" "$backend" <<'PY'
import sys
src, dst, digest, backend = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(dst, "wb") as out, open(src, "rb") as payload:
    out.write(b"QZ7\x02\xff" + bytes([backend]))
    while chunk := payload.read(1 << 20):
        out.write(chunk)
    out.write(bytes.fromhex(digest) + b"\xa1\x53\x36\x01")
PY
  /usr/bin/time -v "$qz7" decompress "$work/zeros.qz7" /dev/null > /dev/null 2> "$work/time3.txt"
  /usr/bin/time -v $tool -d -c "$work/zeros.pl" > /dev/null 2> "$work/time4.txt"
  echo "restore of a $(stat -c %s "$work/zeros.qz7")-byte $tool container expanding to $expand MiB:" \
    "peak $(rss "$work/time3.txt") bytes   ($tool -d: $(rss "$work/time4.txt") bytes)"
done
echo "(the program alone: $(/usr/bin/time -v "$qz7" --version 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2 * 1024}') bytes)"
