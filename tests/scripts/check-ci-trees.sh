#!/usr/bin/env bash
# CI's test stage builds and tests the tree the README's command builds (scripts/test.sh with its
# defaults: the benchmarks in, no fuzz target), whatever the caller's environment asks for, and
# the fuzz targets are built and run in a tree of their own, only they and what they link.
# Usage: check-ci-trees.sh SOURCE_DIR
# .ci/run runs from a copy in a temporary tree with the real scripts/test.sh and scripts/fuzz.sh;
# the package steps, cmake, ctest and the aarch64 stage are stand-ins that record how they were
# called, and the fuzz tree's build leaves one stand-in target. The run's last stages compare
# /dev/shm and /tmp with what they were, which tests running beside this one change: its exit is
# not judged, only the calls.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/scratch-tree.sh" ci-check
mkdir -p "$root/.ci" "$root/scripts" "$root/bin"
cp "$source_dir/.ci/run" "$root/.ci/"
cp "$source_dir/scripts/test.sh" "$source_dir/scripts/fuzz.sh" "$root/scripts/"
calls="$root/calls"
printf '#!/bin/sh\nexit 0\n' > "$root/scripts/install-deps.sh"
printf '#!/bin/sh\necho "aarch64" >> "%s"\n' "$calls" > "$root/scripts/test-aarch64.sh"
printf '#!/bin/sh\necho "ctest $*" >> "%s"\n' "$calls" > "$root/bin/ctest"
# A build of the fuzz targets leaves one that ends as libFuzzer does after its time.
cat > "$root/bin/cmake" << EOF
#!/usr/bin/env bash
echo "cmake \$*" >> "$calls"
if [ "\$1" = --build ]; then
  mkdir -p "\$2/fuzz"
  if [[ " \$* " == *" --target veyr_fuzz_targets "* ]]; then
    printf '#!/bin/sh\\necho "fuzz_stand_in \$PWD" >> "$calls"\\necho "#2 DONE cov: 1"\\n' > "\$2/fuzz/fuzz_stand_in"
    chmod +x "\$2/fuzz/fuzz_stand_in"
  fi
fi
exit 0
EOF
chmod +x "$root/bin/cmake" "$root/bin/ctest"

# A developer's shell may ask for other trees: CI builds the newcomer's all the same.
rc=0
out=$(cd "$root" && PATH="$root/bin:$PATH" VEYR_BUILD_BENCH=OFF VEYR_BUILD_FUZZ=ON FUZZ_BUILD="$root/build/asan" \
      timeout 60 bash .ci/run 2>&1) || rc=$?
grep -qx aarch64 "$calls" 2>/dev/null || fail "the run ended before its last build stage (exit $rc): $out"

configures() { grep -F -- "-B $root/build/$1 " "$calls" || true; }
asan=$(configures asan)
fuzz=$(configures fuzz)
[ "$(grep -c . <<< "$asan")" -eq 1 ] || fail "the test tree is not configured once: $asan"
for option in -DVEYR_BUILD_BENCH=ON -DVEYR_BUILD_FUZZ=OFF -DVEYR_SANITIZE=address,undefined; do
  [[ " $asan " == *" $option "* ]] || fail "the test tree lacks $option: $asan"
done
grep -qx "cmake --build $root/build/asan" "$calls" || fail "the test tree is not built whole: $(grep -F -- --build "$calls")"
grep -qx "ctest --test-dir $root/build/asan --output-on-failure -j $(nproc) --timeout 300" "$calls" ||
  fail "not every test of the test tree runs: $(grep ctest "$calls")"

[ "$(grep -c . <<< "$fuzz")" -eq 1 ] || fail "the fuzz tree is not configured once: $fuzz"
for option in -DVEYR_BUILD_FUZZ=ON -DVEYR_BUILD_TESTS=OFF -DVEYR_BUILD_BENCH=OFF -DVEYR_BUILD_MAC_FLAVOUR=OFF \
              -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only; do
  [[ " $fuzz " == *" $option "* ]] || fail "the fuzz tree lacks $option: $fuzz"
done
grep -qx "cmake --build $root/build/fuzz --target veyr_fuzz_targets" "$calls" ||
  fail "the fuzz tree builds more than its targets: $(grep -F -- "--build $root/build/fuzz" "$calls")"
grep -qx "fuzz_stand_in $root/build/fuzz/fuzz/runs/fuzz_stand_in" "$calls" ||
  fail "the fuzz targets do not run from their own tree: $(grep fuzz_stand_in "$calls")"
# No tree the tests load holds the fuzz targets.
if grep -E -- "-DVEYR_BUILD_FUZZ=ON" "$calls" | grep -qv -F -- "-B $root/build/fuzz "; then
  fail "a tree other than the fuzz tree has the fuzz targets: $(grep -- -DVEYR_BUILD_FUZZ=ON "$calls")"
fi

[ "$failures" -eq 0 ] || { echo "calls: $(cat "$calls")"; exit 1; }
echo "CI's trees: all checks passed"
