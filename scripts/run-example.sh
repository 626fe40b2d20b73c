#!/usr/bin/env bash
# Sets everything up and runs the main job: installs the packages, builds the library, installs
# it under ./install, starts the simulated runtime service and the simulated compositor on
# temporary sockets and runs the two example applications against them: examples/gaze_pose.c
# prints live gaze and head-pose numbers, examples/compositor_frames.c renders frames on
# Vulkan and hands them to the compositor, which writes them as PNG files into ./frames/.
# Usage: scripts/run-example.sh [SECONDS]   (a positive whole number, default 5, for each example)
set -euo pipefail
usage="usage: scripts/run-example.sh [SECONDS]   (a positive whole number of seconds for each example, default 5)"
# The arguments are checked before anything is installed, built or run: the examples would take
# a word or a number below 1 as no time at all.
refuse() { echo "$usage; cannot use '$1'" >&2; exit 2; }
if [ "$#" -eq 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
  echo "$usage"
  exit 0
fi
[ "$#" -le 1 ] || refuse "$2"
seconds=${1-5}
[[ $seconds =~ ^0*[1-9][0-9]{0,8}$ ]] || refuse "$seconds"
seconds=$((10#$seconds))
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
prefix=$root/install

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEYR_BUILD_TESTS=OFF \
  -DVEYR_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$build"
cmake --install "$build" > /dev/null
echo "libVeyrClient installed:"
echo "  library: $(ls "$prefix"/lib*/libVeyrClient.so* | head -n 1)"
echo "  header:  $prefix/include/VeyrClient.h"
# Paths are printed quoted as a shell reads them, so that the lines can be pasted whatever the
# clone's path holds.
echo "  cmake:   find_package(VeyrClient) with -DCMAKE_PREFIX_PATH=$(printf '%q' "$prefix") (Veyr::VeyrClient, the C interface)"
echo "           (find_package(VeyrClient COMPONENTS Runtime) for Veyr::VeyrClientRuntime, the C++ headers)"
echo "  pkg-config: PKG_CONFIG_PATH=$(printf '%q' "$(dirname "$(ls "$prefix"/lib*/pkgconfig/veyrclient.pc)")") pkg-config --libs veyrclient"
echo "              (veyrclient-runtime for the C++ headers of the runtime's other programs)"

# The simulated services run on sockets of their own, so that nothing of a real installation is
# touched; they remove their sockets, shared memory and semaphores when stopped.
run_dir=$(mktemp -d /tmp/veyr-example-XXXXXX)
service_socket=$run_dir/VeyrService
compositor_socket=$run_dir/VeyrCompositor
# The compositor writes this run's frames beside its sockets; they replace the last run's in
# ./frames/ only once there are some, so that a run that fails or is stopped keeps the old ones.
frames=$root/frames
new_frames=$run_dir/frames
pids=()
stop_services() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  pids=()
}
cleanup() {
  stop_services
  rm -rf "$run_dir"
}
trap cleanup EXIT
mkdir -p "$new_frames"

# Mesa's software driver on both sides: the compositor imports the application's frames by
# opaque descriptors, which only the driver that exported them understands, and it needs no
# graphics card. Its manifest is the one of this machine's architecture, which the build is for: a
# multiarch machine has one per architecture, and the loader refuses a driver of another.
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.$(uname -m).json
[ -f "$lavapipe" ] && export VK_ICD_FILENAMES=$lavapipe

wait_for_socket() { # NAME PID SOCKET
  for _ in $(seq 200); do
    [ -S "$3" ] && return 0
    kill -0 "$2" 2> /dev/null || { echo "the $1 did not start" >&2; exit 1; }
    sleep 0.05
  done
  echo "the $1 did not open $3" >&2
  exit 1
}
"$build/tools/veyr-sim-service" --play gaze-sweep --quiet "$service_socket" &
pids+=($!)
wait_for_socket "simulated service" "${pids[-1]}" "$service_socket"
"$build/tools/veyr-sim-compositor" --quiet --png-dir "$new_frames" "$compositor_socket" &
pids+=($!)
wait_for_socket "simulated compositor" "${pids[-1]}" "$compositor_socket"

export VEYR_RUNTIME_IPC_PORT=$service_socket VEYR_COMPOSITOR_CLIENT_PORT=$compositor_socket
export VEYR_AUTOSTART_SERVICE=false VEYR_LOG_WRITE_TO_STDOUT=false
echo
echo "Running examples/gaze_pose.c for $seconds s against the simulated service ($service_socket):"
"$build/examples/gaze_pose" "$seconds"
echo
echo "Running examples/compositor_frames.c for $seconds s against the simulated service and compositor ($compositor_socket):"
status=0
"$build/examples/compositor_frames" "$seconds" || status=$?

stop_services
count=$(find "$new_frames" -maxdepth 1 -name '*.png' | wc -l)
echo
if [ "$count" -gt 0 ]; then
  mkdir -p "$frames"
  rm -f "$frames"/*.png
  mv "$new_frames"/*.png "$frames"/
  echo "The simulated compositor wrote $count PNG files of the submitted frames into $frames/"
  echo "  for example $(find "$frames" -maxdepth 1 -name '*.png' | sort | tail -n 1)"
else
  echo "The simulated compositor wrote no frames; $frames/ keeps those of the last run"
fi
cleanup
trap - EXIT
exit "$status"
