#!/bin/sh
# Requests per second of the S3 gateway (small ranged GETs, selects) with 16
# concurrent clients, beside the cold-tier gateway on the same objects; then
# 64 clients without keep-alive on both gateways beside nginx (wrk), and a
# slowloris run of 300 slow connections.
#   bench/s3_bench.sh [BUILD_DIR] [ROWS] [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rows=${2:-200000}
seconds=${3:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/s3_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
python3 "$here/s3_bench.py" "$build/bin" "$work" "$rows" "$seconds"
