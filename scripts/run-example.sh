#!/usr/bin/env bash
# Sets everything up and runs the main job: installs the packages, builds the library, installs
# it under ./install, starts the simulated runtime service on a temporary socket and runs the
# example application examples/gaze_pose.c against it, which prints live gaze and head-pose
# numbers. Usage: scripts/run-example.sh [SECONDS]   (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
prefix=$root/install
seconds=${1:-5}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEYR_BUILD_TESTS=OFF \
  -DVEYR_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$build"
cmake --install "$build" > /dev/null
echo "libVeyrClient installed:"
echo "  library: $(ls "$prefix"/lib*/libVeyrClient.so* | head -n 1)"
echo "  header:  $prefix/include/VeyrClient.h"
echo "  cmake:   find_package(VeyrClient) with CMAKE_PREFIX_PATH=$prefix"
echo "  pkg-config: PKG_CONFIG_PATH=$(dirname "$(ls "$prefix"/lib*/pkgconfig/veyrclient.pc)") pkg-config --libs veyrclient"

# The simulated runtime service plays a gaze sweep on a socket of its own, so that nothing of a
# real installation is touched; it removes its socket, shared memory and semaphore when stopped.
run_dir=$(mktemp -d /tmp/veyr-example-XXXXXX)
socket=$run_dir/VeyrService
"$build/tools/veyr-sim-service" --play gaze-sweep --quiet "$socket" &
service=$!
cleanup() {
  kill "$service" 2> /dev/null || true
  wait "$service" 2> /dev/null || true
  rm -rf "$run_dir"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  kill -0 "$service" 2> /dev/null || { echo "the simulated service did not start" >&2; exit 1; }
  sleep 0.05
done
[ -S "$socket" ] || { echo "the simulated service did not open $socket" >&2; exit 1; }

echo
echo "Running examples/gaze_pose.c for $seconds s against the simulated service ($socket):"
VEYR_RUNTIME_IPC_PORT=$socket VEYR_AUTOSTART_SERVICE=false VEYR_LOG_WRITE_TO_STDOUT=false \
  "$build/examples/gaze_pose" "$seconds"
