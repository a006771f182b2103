#!/usr/bin/env bash
# Configures and builds into build/ (release with line tables for debuggers;
# -DQZ7_DEBUG_INFO=full for all of the debug information). Arguments are
# passed to cmake's configure step (scripts/test.sh drops the debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ7_REQUIRE_ARROW=ON "$@" >/dev/null
cmake --build build -j "$(nproc)"
