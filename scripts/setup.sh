#!/usr/bin/env bash
# Installs what the programs need to build and run: compilers, CMake, the
# compression, hashing and format libraries they link, and the Arrow C++
# libraries of the pinned pyarrow wheel for the table bridges. What only the
# tests use is installed by scripts/setup_tests.sh. Safe to run again.
set -euo pipefail

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"

PKGS=(
  build-essential cmake pkg-config git
  liblzma-dev libzstd-dev zlib1g-dev libbz2-dev libbrotli-dev libssl-dev libxxhash-dev nettle-dev
  libjxl-dev libhwy-dev libcharls-dev
  nlohmann-json3-dev libpcre2-dev libboost-dev libcurl4-openssl-dev libicu-dev
  libfftw3-dev liblapacke-dev libpq-dev libmariadb-dev libsqlite3-dev
  python3 python3-pip
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Apache Arrow C++ (Parquet, ORC, CSV, IPC, compute) for the table bridges comes
# from the pinned pyarrow wheel (headers and shared libraries inside it).
PYARROW_VERSION=26.0.1
if ! python3 -c "import sys, pyarrow; sys.exit(pyarrow.__version__ != '$PYARROW_VERSION')" 2>/dev/null; then
  python3 -m pip install --quiet --break-system-packages "pyarrow==$PYARROW_VERSION"
fi
