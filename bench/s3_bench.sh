#!/bin/sh
# The gateways under load beside nginx serving the same bytes: 64-client
# ranged GETs without keep-alive, a 1,000-key LIST cold and warm, slowloris,
# and selects (see s3_bench.py).
#   bench/s3_bench.sh [BUILD_DIR] [ROWS] [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rows=${2:-200000}
seconds=${3:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/s3_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
python3 "$here/s3_bench.py" "$build/bin" "$work" "$rows" "$seconds"
