#!/usr/bin/env bash
# Cross-builds the tree for Linux on 64-bit Arm (cmake/aarch64-linux-gnu.cmake: the arm64
# multiarch packages, the cross gcc's C++ library) and runs its tests under qemu's user-mode
# emulation. Usage: scripts/test-aarch64.sh [build-dir] [tests/run-whole.py arguments...]
#
# What runs: every test but those labelled "native" (they hold only where the processor runs the
# program itself; tests/README.md) and "install" (the installed package, built by the machine's
# own compilers): the OpenGL backend on the arm64 llvmpipe and the X windows included, their
# Xvfb the machine's own, which the tests start as they do natively. Under emulation a
# test process costs several times its native time, lavapipe's and the validation layer's
# start above all: each test program runs once, whole (tests/run-whole.py), its left-out tests
# filtered away, rather than once per test as ctest would, which halves the tests' time.
# Everything is built, the tests left out included.
#
# The build: clang-14 for the aarch64 target, which compiles the library in about 60% of the
# cross gcc's time; a unity build (most of the library's compile time goes to headers its files
# share); the library and the simulated services optimized (-O1: under emulation an unoptimized
# library runs far slower), the tests' own code unoptimized (half the compile time, little of
# their run time), each test program compiled as one unit (on two cores the whole build takes
# about 30% less time than with units of eight files); no debug information. No sanitizer: the
# native stages run them. The benchmarks, the fuzz targets and the macOS flavour (an x86-64
# build) are left out.
#
# Tests start programs of their own (the simulated services, helpers, death tests' children):
# the kernel must hand aarch64 programs to qemu. Where binfmt_misc already does, the tests run as
# they are; otherwise they run in a user and mount namespace of their own, whose binfmt_misc
# instance registers qemu-aarch64 for aarch64 programs (Linux 6.7 and later), so that nothing of
# the machine's own registrations changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/aarch64}
shift || true

bash "$root/scripts/install-deps.sh" --aarch64
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DVEYR_CROSS_COMPILER=clang -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DVEYR_TEST_COMPILE_OPTIONS=-O0 -DVEYR_TEST_UNITY_BATCH_SIZE=0 \
  -DVEYR_BUILD_BENCH=OFF -DVEYR_BUILD_FUZZ=OFF -DVEYR_BUILD_MAC_FLAVOUR=OFF
cmake --build "$build"

# Runs "$@" where the kernel starts aarch64 programs. The probe is one of the tree's: given no
# descriptor to look for, it exits 0.
probe=$build/testhelpers/veyr_test_fdcount
with_aarch64_programs() {
  if "$probe" 2> /dev/null; then
    "$@"
    return
  fi
  local qemu magic mask pid
  qemu=$(command -v qemu-aarch64)
  # The ELF header of a little-endian 64-bit aarch64 program (executable or shared object).
  magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  # As root, the namespace maps every user and group id to itself (tests that drop to an
  # unprivileged user need theirs), which this script writes once the namespace exists; until
  # then the command waits. F: the kernel opens the emulator at registration, so that it is found
  # from every mount namespace.
  unshare --user --mount -- bash -c '
    set -e
    until [ -n "$(cat /proc/self/uid_map)" ]; do sleep 0.01; done
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    echo ":qemu-aarch64:M::$1:$2:$3:F" > /proc/sys/fs/binfmt_misc/register
    "$4" || { echo "aarch64 programs do not start even in a namespace of their own" >&2; exit 1; }
    shift 4
    exec "$@"' register "$magic" "$mask" "$qemu" "$probe" "$@" &
  pid=$!
  until [ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.01
  done
  if [ "$(id -u)" -eq 0 ]; then
    echo "0 0 4294967295" > "/proc/$pid/uid_map"
    echo "0 0 4294967295" > "/proc/$pid/gid_map"
  else
    # Without root only one's own ids map (to root inside); tests that drop to another user fail.
    echo "0 $(id -u) 1" > "/proc/$pid/uid_map"
    echo deny > "/proc/$pid/setgroups"
    echo "0 $(id -g) 1" > "/proc/$pid/gid_map"
  fi
  wait "$pid"
}

# Under emulation most of a test's cost is its process's start (qemu translating the loader,
# lavapipe's LLVM and the validation layer afresh): each test program runs once, whole, with the
# left-out tests filtered away, and the entries that are not gtest tests run through ctest. Most
# tests wait on their peers part of the time: two programs per core (on two cores, three per core
# starved the longest program, the Vulkan one, past 400 s and took half as long again). A
# program's time-out is five times the longest one's whole run on two loaded cores (about 120 s).
jobs=${VEYR_AARCH64_JOBS:-$((2 * $(nproc)))}
with_aarch64_programs python3 "$root/tests/run-whole.py" "$build" --label-exclude '^(native|install)' \
  --others --jobs "$jobs" --timeout 600 "$@"
