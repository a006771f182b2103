#!/bin/bash
# What the demo's build costs beside the full build: CPU seconds (user +
# system of every compiler and linker run) of scripts/demo.sh's build (its
# programs only, Release, -DQZ7_TESTS=OFF) and of the full build that the
# test command makes (every target, test binaries included), each from an
# empty build directory with ccache off. Prints both, their ratio and the goal
# (the demo at most 30% of the full build).
#
# usage: bench/setup_cost.sh [JOBS]   (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${1:-4}
WORK=$(mktemp -d /tmp/qz7_setupcost_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export CCACHE_DISABLE=1
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

# cpu_seconds LABEL COMMAND...: runs the command, prints user+system seconds
# of it and of everything it waited for.
cpu_seconds() {
  local label=$1; shift
  /usr/bin/time -f "%U %S %e" -o "$WORK/$label.time" "$@" >"$WORK/$label.log" 2>&1 ||
    { echo "error: the $label build failed (log follows)" >&2; tail -30 "$WORK/$label.log" >&2; exit 1; }
  awk '{ printf "%.0f %.0f\n", $1 + $2, $3 }' "$WORK/$label.time"
}

export JOBS
read -r demo_cpu demo_wall < <(cpu_seconds demo scripts/demo.sh --build-only "$WORK/demo")
read -r full_cpu full_wall < <(cpu_seconds full bash -c '
  cmake -S . -B "$0" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ7_REQUIRE_ARROW=ON >/dev/null &&
    cmake --build "$0" -j "$JOBS"' "$WORK/full")
demo_bins=$(find "$WORK/demo/bin" -maxdepth 1 -type f -executable ! -name '*.so' | wc -l)
full_bins=$(find "$WORK/full/bin" -maxdepth 1 -type f -executable ! -name '*.so' | wc -l)

echo "demo build (scripts/demo.sh): $demo_cpu CPU-s ($demo_wall s wall, -j$JOBS), $demo_bins programs"
echo "full build (scripts/build.sh): $full_cpu CPU-s ($full_wall s wall, -j$JOBS), $full_bins programs and test binaries"
awk -v d="$demo_cpu" -v f="$full_cpu" 'BEGIN {
  r = 100 * d / f
  printf "demo / full: %.1f%% of the full build CPU time (goal: at most 30%%): %s\n", r, (r <= 30 ? "met" : "NOT met") }'
