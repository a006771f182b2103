#!/usr/bin/env bash
# Configures and builds into build/ (release with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ7_REQUIRE_ARROW=ON >/dev/null
cmake --build build -j "$(nproc)"
