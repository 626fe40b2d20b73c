#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds examples/gaze_pose.c and
# examples/compositor_frames.c against the installed copy with find_package(VeyrClient) and with
# pkg-config, and runs every build briefly against the simulated runtime service and the
# simulated compositor. Also builds RuntimeBackend.cpp, a program of the runtime, against the
# installed C++ headers and runs it on lavapipe: the exported factory gives it a backend.
# Usage: install-test.sh BUILD_DIR SOURCE_DIR SIM_SERVICE SIM_COMPOSITOR [SANITIZER-LINK-FLAGS]
# The programs are built with $CC and $CXX when set (the compilers of a sanitized build), and run
# on the lavapipe manifest $VEYR_LAVAPIPE_MANIFEST names (default: the one of this machine).
set -euo pipefail
build=$1 source=$2 sim=$3 simCompositor=$4 sanitize=${5:-}
work=$(mktemp -d /tmp/veyr-install-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
libdir=$(dirname "$(ls "$prefix"/lib*/libVeyrClient.so | head -n 1)")

# A library built with sanitizers needs their runtime in the program as well.
flags=$sanitize

# find_package; the frame example brings its own Vulkan, as an application does.
mkdir -p "$work/cmake-app"
cp "$source/examples/gaze_pose.c" "$source/examples/compositor_frames.c" \
   "$source/tests/package/RuntimeBackend.cpp" "$work/cmake-app/"
cat > "$work/cmake-app/CMakeLists.txt" << 'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(VeyrApps C CXX)
find_package(VeyrClient REQUIRED)
find_package(Vulkan REQUIRED)
add_executable(gaze_pose gaze_pose.c)
target_link_libraries(gaze_pose PRIVATE Veyr::VeyrClient)
add_executable(compositor_frames compositor_frames.c)
target_link_libraries(compositor_frames PRIVATE Veyr::VeyrClient Vulkan::Vulkan)
set_target_properties(gaze_pose compositor_frames PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_executable(runtime_backend RuntimeBackend.cpp)
target_include_directories(runtime_backend PRIVATE ${VeyrClient_RUNTIME_INCLUDE_DIR})
target_link_libraries(runtime_backend PRIVATE Veyr::VeyrClient)
target_compile_options(runtime_backend PRIVATE -Wall -Wextra -pedantic -Werror)
set_target_properties(runtime_backend PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
CMAKE
cmake -S "$work/cmake-app" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" > /dev/null
cmake --build "$work/cmake-build" > /dev/null

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
for example in gaze_pose compositor_frames; do
  extra=""
  [ "$example" = compositor_frames ] && extra=vulkan
  # shellcheck disable=SC2046,SC2086
  ${CC:-cc} -std=c11 -Wall -Wextra -pedantic $flags "$source/examples/$example.c" -o "$work/${example}_pc" \
    $(pkg-config --cflags --libs veyrclient $extra)
done

# Everything against the simulated services, with the installed library only.
mkdir -p "$work/home" "$work/frames"
wait_for_socket() { # PID SOCKET
  for _ in $(seq 200); do
    [ -S "$2" ] && return 0
    kill -0 "$1" 2> /dev/null || return 1
    sleep 0.05
  done
  return 1
}
socket=$work/VeyrService
compositorSocket=$work/VeyrCompositor
"$sim" --quiet --play gaze-sweep "$socket" &
pids+=($!)
wait_for_socket "${pids[-1]}" "$socket" || { echo "the simulated service did not start"; exit 1; }
# Its frames go to the folder the run-example script shows; here only their count matters.
"$simCompositor" --quiet --png-dir "$work/frames" "$compositorSocket" &
pids+=($!)
wait_for_socket "${pids[-1]}" "$compositorSocket" || { echo "the simulated compositor did not start"; exit 1; }
# Both sides on Mesa's software driver: the compositor imports what the example exported. Its
# manifest is the one of the architecture the programs are built for (a multiarch machine has
# more than one, and the loader refuses a driver of another architecture).
lavapipe=${VEYR_LAVAPIPE_MANIFEST:-/usr/share/vulkan/icd.d/lvp_icd.$(uname -m).json}
# lavapipe keeps blocks of its first draw in its globals, and the Vulkan loader unloads it with
# the instance: LeakSanitizer then reports them, from a module it no longer knows. Preloaded, the
# driver stays loaded and its blocks reachable (ASan then does not come first, which it
# accepts when told).
preload=""
if [ -n "$sanitize" ]; then
  preload=$(sed -n 's/.*"library_path": *"\([^"]*\)".*/\1/p' "$lavapipe")
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
fi

status=0
for program in "$work/cmake-build/gaze_pose" "$work/gaze_pose_pc" "$work/cmake-build/compositor_frames" \
               "$work/compositor_frames_pc"; do
  # The compositor reads a frame after it is submitted, and the textures go with the program: a
  # loaded machine takes seconds for the first frame under the sanitizers, so the frames' run
  # is long enough for the compositor to read some before the end.
  seconds=1.5
  case $program in *compositor_frames*) seconds=4 ;; esac
  out=$(HOME=$work/home LD_LIBRARY_PATH=$libdir LD_PRELOAD=$preload VEYR_RUNTIME_IPC_PORT=$socket \
        VEYR_COMPOSITOR_CLIENT_PORT=$compositorSocket VK_ICD_FILENAMES=$lavapipe VEYR_AUTOSTART_SERVICE=false \
        VEYR_LOG_WRITE_TO_STDOUT=false "$program" "$seconds") || { echo "$program exited with $?"; status=1; }
  echo "$program:"; echo "$out" | head -n 12
  # The installed library is the one loaded, and it delivered what the example shows.
  # ldd's output is read whole first: grep -q stops at the first match, and under pipefail the
  # SIGPIPE that ldd then meets would fail the check.
  linked=$(LD_LIBRARY_PATH=$libdir ldd "$program")
  grep -q "$libdir/libVeyrClient.so" <<< "$linked" || { echo "not linked to the installed library"; echo "$linked"; status=1; }
  case $program in
    *gaze_pose*) grep -q "gaze left" <<< "$out" && grep -q "pose frame" <<< "$out" || status=1 ;;
    # Frames went through, and no compositor call failed.
    *) grep -Eq "^[1-9][0-9]* frames in" <<< "$out" && ! grep -q "^failed: veyr_Compositor" <<< "$out" || status=1 ;;
  esac
  grep -qx "done" <<< "$out" || status=1
done
# The program of the runtime: a backend from the exported factory, with the validation layer on.
out=$(HOME=$work/home LD_LIBRARY_PATH=$libdir LD_PRELOAD=$preload VK_ICD_FILENAMES=$lavapipe \
      VEYR_AUTOSTART_SERVICE=false VEYR_VLK_REQUIRE_VALIDATION=true VEYR_LOG_WRITE_TO_STDOUT=true \
      "$work/cmake-build/runtime_backend") || { echo "runtime_backend exited with $?"; status=1; }
echo "$work/cmake-build/runtime_backend:"; echo "$out" | tail -n 3
grep -qx "backend made" <<< "$out" || status=1
if grep -q "{ Error }" <<< "$out"; then echo "validation errors:"; grep "{ Error }" <<< "$out"; status=1; fi
linked=$(LD_LIBRARY_PATH=$libdir ldd "$work/cmake-build/runtime_backend")
grep -q "$libdir/libVeyrClient.so" <<< "$linked" || { echo "not linked to the installed library"; status=1; }

pngs=$(find "$work/frames" -name '*.png' | wc -l)
echo "the simulated compositor wrote $pngs PNG files"
[ "$pngs" -gt 0 ] || status=1
exit $status
