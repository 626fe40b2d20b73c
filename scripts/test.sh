#!/usr/bin/env bash
# Builds a debug tree with AddressSanitizer and UndefinedBehaviorSanitizer (clang-14) and runs
# every test in it. Usage: scripts/test.sh [build-dir]
# Environment: VEYR_BUILD_BENCH=OFF leaves the benchmarks out; VEYR_BUILD_FUZZ=ON also builds the
# fuzz targets in this tree, and then the library every test loads carries their coverage hooks
# and is no longer the one this command builds by default. CI sets neither: it tests this tree
# as it is, and scripts/fuzz.sh builds the fuzz targets in a tree of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/asan}

bash "$root/scripts/install-deps.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# clang-14 compiles the sanitized tree in about half the time gcc takes. Line tables are all the
# sanitizers' reports use; full debug information costs compile and link time.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEYR_SANITIZE=address,undefined \
  -DVEYR_BUILD_BENCH="${VEYR_BUILD_BENCH:-ON}" -DVEYR_BUILD_FUZZ="${VEYR_BUILD_FUZZ:-OFF}" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
