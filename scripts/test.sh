#!/usr/bin/env bash
# Sets up (the programs' and the tests' needs), builds and runs every test;
# then runs the decoders of untrusted input again under AddressSanitizer and
# UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
# Cheap, so first: no library writes to standard output.
scripts/check_quiet_libraries.sh
scripts/setup_tests.sh
# Each step's time, for a run that must stay within its budget.
step() { echo "== $1 done after ${SECONDS} s"; }
# No debug information: nothing here reads it, and it costs build time.
scripts/build.sh -DQZ7_DEBUG_INFO=OFF
step build
jobs=$(nproc)
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 900
step tests

# The decoders of untrusted input under the sanitizers: only the folders
# their tests (and what those link) live in are configured, and only those
# test programs built.
# The code under test at -O1 (assertions kept, line tables for the reports;
# the test sources stay at -O0): the slowest tests run several times faster
# than at -O0, for about the same build time. Built by clang, which
# instruments it in some 40% less time than gcc does; a second compiler also
# shows code whose result hangs on an unspecified order of evaluation.
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQZ7_ASAN=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DQZ7_EXCLUDE_REGEX='^(video|bridges|gateways|tiering|tools|desktop|vault|mcp_server|tests)$' >/dev/null
asan_targets=(common_tests container_tests core_tests osmxml_codec_tests ndjson_common_tests ndjson_derive_codec_tests
  ndjson_shred_codec_tests qjson_multi_codec_tests numeric_tests optimize_tests queryable_tests
  component_codecs_tests log_vcf_codecs_tests sql_tests)
cmake --build build-asan -j "$jobs" --target "${asan_targets[@]}"
step "sanitized build"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900 \
  -R '^(Executor|BudgetPool|Varint|Compression|Hash|Files|Text|Tables|Backends|StreamSetBody|Integrity|Recognition|DetectFamily|AutoSelect|Compress|Decompress|Stream|QueryableStreaming|Queryable(Codecs|Readers|JSONApi|BlockTrial)|Verify|Registry|Osm[A-Za-z]*|Derive[A-Za-z]*|Shred[A-Za-z]*|JsonCanon|BenchContainer|BenchReport|Qjson2(Encode|Decode)|IntCode|Npy|Opt(Container|Search|Transforms)|ComponentCodecs|LogVcfCodecs|Sql(Compile|BuildWhere|Run|AgainstSqlite|Program)|Plugins|Errors)[./]'
step "sanitized tests"
