#!/usr/bin/env bash
# Streams a generated log (1 GiB by default) through the line-chunk
# compressor and prints peak memory beside the input size: memory must stay
# near one chunk, not grow with the input. Also prints the container size
# against xz -9 and zstd -19 of the same input when ALSO_PEERS=1.
# usage: bench/stream_memory.sh [size_in_MiB] [chunk_lines]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
chunk=${2:-500000}
qz7=build/bin/qz7
[ -x "$qz7" ] || scripts/build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 bench/gen_log.py "$work/big.log" "$mib"
in_size=$(stat -c %s "$work/big.log")
/usr/bin/time -v "$qz7" compress log "$work/big.log" "$work/big.qz7" --stream --chunk-lines "$chunk" --backend zstd \
  > "$work/report.txt" 2> "$work/time.txt"
peak_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}' "$work/time.txt")
out_size=$(stat -c %s "$work/big.qz7")
cat "$work/report.txt"
echo "input        : $in_size bytes"
echo "peak memory  : $((peak_kb * 1024)) bytes ($(python3 -c "print(f'{$peak_kb*1024/$in_size:.4f}')") x input)"
echo "container    : $out_size bytes"
/usr/bin/time -v "$qz7" decompress "$work/big.qz7" "$work/back.log" > /dev/null 2> "$work/time2.txt"
cmp "$work/big.log" "$work/back.log" && echo "restored     : identical"
if [ "${ALSO_PEERS:-0}" = 1 ]; then
  xz_size=$(xz -9 -T1 -c "$work/big.log" | wc -c)
  zstd_size=$(zstd -19 -q -c "$work/big.log" | wc -c)
  python3 -c "print(f'container / xz -9    : {$out_size/$xz_size:.3f}'); print(f'container / zstd -19 : {$out_size/$zstd_size:.3f}')"
fi

# Bounded-memory restore: raw containers (an xz -9 payload, as compress
# writes, and a zstd -19 one) that expand to EXPAND_MIB (2 GiB by default)
# are restored to /dev/null; peak memory is printed beside `xz -d` /
# `zstd -d` on the same payload. Memory is the decoder's window (64 MiB for
# xz -9, 8 MiB for zstd -19) plus two 1 MiB pieces plus the program itself.
expand=${EXPAND_MIB:-2048}
digest=$(head -c "$((expand * 1024 * 1024))" /dev/zero | sha256sum | cut -c1-64)
rss() { awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2 * 1024}' "$1"; }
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
