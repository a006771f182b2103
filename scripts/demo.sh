#!/usr/bin/env bash
# Sets up, builds, and compresses the bundled sample, restores it and
# compares the result with the original.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bin/qz7 compress auto samples/events.ndjson "$work/events.qz7"
build/bin/qz7 decompress "$work/events.qz7" "$work/events.ndjson"
cmp samples/events.ndjson "$work/events.ndjson"
echo "round trip identical: $(wc -c < samples/events.ndjson) bytes -> $(wc -c < "$work/events.qz7") bytes"
