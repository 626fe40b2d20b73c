#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds examples/gaze_pose.c against the
# installed copy with find_package(VeyrClient) and with pkg-config, and runs both builds
# briefly against the simulated runtime service.
# Usage: install-test.sh BUILD_DIR SOURCE_DIR SIM_SERVICE [SANITIZE]
set -euo pipefail
build=$1 source=$2 sim=$3 sanitize=${4:-}
work=$(mktemp -d /tmp/veyr-install-XXXXXX)
service=
cleanup() {
  [ -n "$service" ] && { kill "$service" 2> /dev/null || true; wait "$service" 2> /dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
libdir=$(dirname "$(ls "$prefix"/lib*/libVeyrClient.so | head -n 1)")

# A library built with sanitizers needs their runtime in the program as well.
flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize"

# find_package
mkdir -p "$work/cmake-app"
cp "$source/examples/gaze_pose.c" "$work/cmake-app/"
cat > "$work/cmake-app/CMakeLists.txt" << 'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(GazePoseApp C)
find_package(VeyrClient REQUIRED)
add_executable(gaze_pose gaze_pose.c)
target_link_libraries(gaze_pose PRIVATE Veyr::VeyrClient)
set_target_properties(gaze_pose PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
CMAKE
cmake -S "$work/cmake-app" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > /dev/null
cmake --build "$work/cmake-build" > /dev/null

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -pedantic $flags "$source/examples/gaze_pose.c" -o "$work/gaze_pose_pc" \
  $(pkg-config --cflags --libs veyrclient)

# Both against the simulated service, with the installed library only.
mkdir -p "$work/home"
socket=$work/VeyrService
"$sim" --quiet --play gaze-sweep "$socket" &
service=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
status=0
for program in "$work/cmake-build/gaze_pose" "$work/gaze_pose_pc"; do
  out=$(HOME=$work/home LD_LIBRARY_PATH=$libdir VEYR_RUNTIME_IPC_PORT=$socket VEYR_AUTOSTART_SERVICE=false \
        VEYR_LOG_WRITE_TO_STDOUT=false "$program" 1.5)
  echo "$program:"; echo "$out" | head -n 8
  # The installed library is the one loaded, and it delivered gaze and pose numbers.
  # ldd's output is read whole first: grep -q stops at the first match, and under pipefail the
  # SIGPIPE that ldd then meets would fail the check.
  linked=$(LD_LIBRARY_PATH=$libdir ldd "$program")
  grep -q "$libdir/libVeyrClient.so" <<< "$linked" || { echo "not linked to the installed library"; echo "$linked"; status=1; }
  grep -q "gaze left" <<< "$out" && grep -q "pose frame" <<< "$out" && grep -qx "done" <<< "$out" || status=1
done
exit $status
