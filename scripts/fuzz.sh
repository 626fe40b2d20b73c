#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a fixed time on its corpus. A crash, leak, hang or failed check stops with the
# target's output and the reproducer printed. Usage: scripts/fuzz.sh [SECONDS] (per target, a
# positive whole number, default 30).
# Environment: FUZZ_BUILD (build dir, default build/fuzz, a tree of the fuzz targets alone: the
# library they link carries their coverage hooks, which the test tree's library must not; a tree
# configured with the fuzz targets already is built and used as it is), FUZZ_JOBS (targets run
# at once, default 1), FUZZ_TARGETS (names to run, default every fuzz_* target).
set -euo pipefail
usage="usage: scripts/fuzz.sh [SECONDS]   (a positive whole number of seconds for each target, default 30)"
# The arguments are checked before anything is installed, built or run: libFuzzer takes a word or
# a negative time as no limit at all, and the target would run for ever.
refuse() { echo "$usage; cannot use '$1'" >&2; exit 2; }
if [ "$#" -eq 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
  echo "$usage"
  exit 0
fi
[ "$#" -le 1 ] || refuse "$2"
seconds=${1-30}
[[ $seconds =~ ^0*[1-9][0-9]{0,8}$ ]] || refuse "$seconds"
seconds=$((10#$seconds))
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
jobs=${FUZZ_JOBS:-1}

bash "$root/scripts/install-deps.sh"
# Only the targets and what they link are built: no test, benchmark, example or macOS flavour;
# line tables only, all the sanitizers' reports use; and as a unity build (as the aarch64 tree
# is), which compiles the library in about three quarters of the time. Its objects serve the
# fuzzers alone, so they may be compiled otherwise than the tests' own.
if ! grep -qx 'VEYR_BUILD_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVEYR_BUILD_FUZZ=ON \
    -DVEYR_SANITIZE=address,undefined -DVEYR_BUILD_TESTS=OFF -DVEYR_BUILD_BENCH=OFF \
    -DVEYR_BUILD_MAC_FLAVOUR=OFF -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
fi
cmake --build "$build" --target veyr_fuzz_targets

targets=${FUZZ_TARGETS:-$(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)}
seeds=$build/fuzz/seeds
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Options of single targets. fuzz_image fails on any single allocation of 320 MiB or more: the
# largest legal picture is 64 MiB, so only memory sized from a header rather than from the data
# can reach the limit.
target_options() {
  case $1 in
    fuzz_image) echo "-malloc_limit_mb=320" ;;
  esac
}

# Runs one target; its log and any reproducer go to $build/fuzz/runs/<target>/.
run() {
  local target=$1 dir=$build/fuzz/runs/$1
  rm -rf "$dir/artifacts" "$dir/tmp" && mkdir -p "$dir/artifacts" "$dir/tmp" "$build/fuzz/corpus/$target"
  local rc=0
  # The fuzzers make their home directories (configuration, sockets) under TMPDIR.
  local options
  read -r -a options <<< "$(target_options "$target")"
  (cd "$dir" && TMPDIR=$dir/tmp "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" ${options[@]+"${options[@]}"} \
      "$build/fuzz/corpus/$target" "$seeds/$target") >"$dir/log" 2>&1 || rc=$?
  local stats
  stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" | tail -1 || true)
  if [[ $rc -ne 0 ]] || compgen -G "$dir/artifacts/*" >/dev/null; then
    echo "FAILED $target (exit $rc)"
    tail -n 80 "$dir/log"
    for artifact in "$dir"/artifacts/*; do
      [[ -e $artifact ]] || continue
      echo "--- reproducer $artifact (run: $build/fuzz/$target $artifact)"
      base64 -w 0 "$artifact"; echo
      od -A d -t x1 "$artifact" | head -n 40
    done
    return 1
  fi
  echo "ok $target: ${stats:-no stats}"
}

failed=0 passed=0 running=0
pids=() names=()
for target in $targets; do
  mkdir -p "$build/fuzz/runs/$target"
  run "$target" > "$build/fuzz/runs/$target/result" 2>&1 &
  pids+=($!) names+=("$target")
  running=$((running + 1))
  if (( running >= jobs )); then
    wait "${pids[0]}" || true
    running=$((running - 1))
    pids=("${pids[@]:1}")
  fi
done
wait || true
for target in ${names[@]+"${names[@]}"}; do
  cat "$build/fuzz/runs/$target/result"
  if grep -q '^ok ' "$build/fuzz/runs/$target/result"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
