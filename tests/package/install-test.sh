#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds examples/gaze_pose.c and
# examples/compositor_frames.c against the installed copy with find_package(VeyrClient) and with
# pkg-config (the C module, veyrclient / Veyr::VeyrClient), and runs every build briefly against
# the simulated runtime service and the simulated compositor; a C application with a
# "common/Log.h" of its own builds and runs with the C module's flags before its own. The programs
# of the runtime use the C++ module alone (veyrclient-runtime / Veyr::VeyrClientRuntime, the CMake
# project asking for C++14): RuntimeModule.cpp (a transform, a directory on a boost path, a
# dynamic_cast to the Vulkan backend, a typed setting, the library's variables) built by g++ and
# by clang++-14, and RuntimeBackend.cpp, run on lavapipe: every
# Vulkan factory and selecting factory on an Xvfb of its own, a Vulkan pass's wait and the
# headset display's lookup, a render texture imported from a second process and read back, a
# headset made against the simulated service, the service and app launchers finding the program. Each installed C++
# header compiles on its own with the C++ module's flags, and none includes a generated protocol
# header, a Vulkan-Hpp part header or a test header.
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
# The project asks for an older standard than the C++ module's headers need: the module lifts it.
mkdir -p "$work/cmake-app"
cp "$source/examples/gaze_pose.c" "$source/examples/compositor_frames.c" \
   "$source/tests/package/RuntimeBackend.cpp" "$source/tests/package/RuntimeModule.cpp" "$work/cmake-app/"
cat > "$work/cmake-app/CMakeLists.txt" << 'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(VeyrApps C CXX)
set(CMAKE_CXX_STANDARD 14)
find_package(VeyrClient REQUIRED)
find_package(Vulkan REQUIRED)
add_executable(gaze_pose gaze_pose.c)
target_link_libraries(gaze_pose PRIVATE Veyr::VeyrClient)
add_executable(compositor_frames compositor_frames.c)
target_link_libraries(compositor_frames PRIVATE Veyr::VeyrClient Vulkan::Vulkan)
set_target_properties(gaze_pose compositor_frames PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_executable(runtime_backend RuntimeBackend.cpp)
add_executable(runtime_module RuntimeModule.cpp)
foreach(program IN ITEMS runtime_backend runtime_module)
  target_link_libraries(${program} PRIVATE Veyr::VeyrClientRuntime)
  target_compile_options(${program} PRIVATE -Wall -Wextra -pedantic -Werror)
endforeach()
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

# A C application whose own folder has a common/Log.h, named after the C module's flags: the C
# module names include/ alone, so the library's C++ folders do not come first.
mkdir -p "$work/c-app/include/common"
cat > "$work/c-app/include/common/Log.h" << 'C'
#pragma once
#include <stdio.h>
#define appLog(text) fputs(text "\n", stdout)
C
cat > "$work/c-app/app.c" << 'C'
#include <common/Log.h>
#include <VeyrClient.h>
#include <stddef.h>
int main(void)
{
    if (veyr_Headset_destroy(NULL) == Veyr_ErrorCode_None)
        return 1;
    appLog("own log");
    return 0;
}
C
# shellcheck disable=SC2046,SC2086
${CC:-cc} -std=c11 -Wall -Wextra -pedantic -Werror $flags $(pkg-config --cflags veyrclient) -I"$work/c-app/include" \
  "$work/c-app/app.c" -o "$work/c_app_pc" $(pkg-config --libs veyrclient)

# The programs of the runtime with the C++ module's flags and nothing else: its headers, C++17 and
# the packages they need (Boost.Filesystem for ensureDirectory on a path, Vulkan, ZeroMQ, GL).
# shellcheck disable=SC2046,SC2086
${CXX:-c++} -Wall -Wextra -pedantic -Werror $flags "$source/tests/package/RuntimeBackend.cpp" \
  -o "$work/runtime_backend_pc" $(pkg-config --cflags --libs veyrclient-runtime)
# A camera, an entity tree and the log.
# shellcheck disable=SC2046,SC2086
${CXX:-c++} -Wall -Wextra -pedantic -Werror $flags "$source/tests/package/ScenePackage.cpp" \
  -o "$work/scene_pc" $(pkg-config --cflags --libs veyrclient-runtime)
# By both compilers (clang++-14 defaults to C++14). A sanitized library needs the sanitizer runtime
# of the compiler that built it: there the other compiler only compiles, and the tree's builds it.
moduleFromPkgConfig=()
for compiler in g++ clang++-14; do
  if [ -z "$sanitize" ]; then
    # shellcheck disable=SC2046
    "$compiler" -Wall -Wextra -pedantic -Werror "$source/tests/package/RuntimeModule.cpp" \
      -o "$work/runtime_module_$compiler" $(pkg-config --cflags --libs veyrclient-runtime)
    moduleFromPkgConfig+=("$work/runtime_module_$compiler")
  else
    # shellcheck disable=SC2046
    "$compiler" -Wall -Wextra -pedantic -Werror -c "$source/tests/package/RuntimeModule.cpp" \
      -o "$work/runtime_module_$compiler.o" $(pkg-config --cflags veyrclient-runtime)
  fi
done
if [ -n "$sanitize" ]; then
  # shellcheck disable=SC2046,SC2086
  ${CXX:-c++} -Wall -Wextra -pedantic -Werror $flags "$source/tests/package/RuntimeModule.cpp" \
    -o "$work/runtime_module_pc" $(pkg-config --cflags --libs veyrclient-runtime)
  moduleFromPkgConfig+=("$work/runtime_module_pc")
fi

# Each installed C++ header on its own, with the C++ module's flags only; none reaches a generated
# protocol header, one of Vulkan-Hpp's part headers or a header of the tests.
runtimeInclude=$prefix/include/VeyrClient
find "$runtimeInclude" -name '*.h' | sort > "$work/headers.txt"
headerCount=$(wc -l < "$work/headers.txt")
[ "$headerCount" -gt 0 ] || { echo "no C++ header installed"; exit 1; }
if xargs -a "$work/headers.txt" grep -nE '#[[:space:]]*include[[:space:]]*[<"]([^">]*\.pb\.h|vulkan/vulkan_[a-z_]+\.hpp|(support|tests)/[^">]*)[">]'; then
  echo "an installed header includes a header it must not (above)"; exit 1
fi
# One compiler per core: each header is a translation unit of its own either way.
runtimeCflags=$(pkg-config --cflags veyrclient-runtime)
export CXX runtimeInclude runtimeCflags
xargs -a "$work/headers.txt" -P "$(nproc)" -I{} bash -c '
  relative=${1#"$runtimeInclude"/}
  # shellcheck disable=SC2086
  printf "#include \"%s\"\n" "$relative" | ${CXX:-c++} -x c++ -fsyntax-only -Wall -Wextra -pedantic -Werror \
    $runtimeCflags - || { echo "does not compile on its own: $relative"; exit 255; }' _ {}
echo "$headerCount installed C++ headers compile on their own"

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
# The program of the runtime, both builds, with the validation layer on: every factory on an X
# server of its own, an import from a second process, a headset against the simulated service.
xvfbDisplayFile=$work/xvfb-display
# -noreset: by default the server resets when its last client goes, and a connection made during
# the reset fails; the program connects and disconnects many times.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3> "$xvfbDisplayFile" 2> /dev/null &
pids+=($!)
for _ in $(seq 200); do [ -s "$xvfbDisplayFile" ] && break; sleep 0.05; done
[ -s "$xvfbDisplayFile" ] || { echo "Xvfb did not start"; exit 1; }
xDisplay=:$(head -n 1 "$xvfbDisplayFile")
for program in "$work/cmake-build/runtime_backend" "$work/runtime_backend_pc"; do
  for run in backends import headset; do
    out=$(HOME=$work/home LD_LIBRARY_PATH=$libdir LD_PRELOAD=$preload VK_ICD_FILENAMES=$lavapipe DISPLAY=$xDisplay \
          VEYR_RUNTIME_IPC_PORT=$socket VEYR_RENDER_TEXTURE_PORTS_DIR=$work/ports/ VEYR_AUTOSTART_SERVICE=false \
          VEYR_VLK_REQUIRE_VALIDATION=true           VEYR_LOG_WRITE_TO_STDOUT=true "$program" "$run" 2>&1) || { echo "$program $run exited with $?"; status=1; }
    echo "$program $run:"; grep -E "FAILED|passed$" <<< "$out" || echo "$out" | tail -n 20
    grep -qx "$run passed" <<< "$out" || status=1
    if grep -q "{ Error }" <<< "$out"; then echo "validation errors:"; grep "{ Error }" <<< "$out"; status=1; fi
    if [ "$run" = backends ]; then
      # Without a headset display each unit's HMD factory and the selecting search say why, and
      # the display lookup what the driver offered; the pass says that it waits.
      for line in "VulkanBackend: failed to create xcb HMD backend" "VulkanBackend: failed to create Xlib HMD backend" \
                  "No suitable backend found" "VulkanBackend: Got 0 displayProps" \
                  "VulkanBackend: waiting for in-flight fences"; do
        grep -qF "$line" <<< "$out" || { echo "missing log line: $line"; status=1; }
      done
    fi
  done
  linked=$(LD_LIBRARY_PATH=$libdir ldd "$program")
  grep -q "$libdir/libVeyrClient.so" <<< "$linked" || { echo "not linked to the installed library"; status=1; }
done

out=$(HOME=$work/home LD_LIBRARY_PATH=$libdir LD_PRELOAD=$preload VK_ICD_FILENAMES=$lavapipe VEYR_AUTOSTART_SERVICE=false \
      VEYR_VLK_REQUIRE_VALIDATION=true VEYR_LOG_WRITE_TO_STDOUT=true "$work/scene_pc" 2>&1) || { echo "scene_pc exited with $?"; status=1; }
echo "$work/scene_pc:"; grep -E "FAILED|passed$" <<< "$out" || echo "$out" | tail -n 20
grep -qx "scene passed" <<< "$out" || status=1
grep -q "scene of 1 child" <<< "$out" || { echo "the program's log line is missing"; status=1; }
if grep -q "{ Error }" <<< "$out"; then echo "validation errors:"; grep "{ Error }" <<< "$out"; status=1; fi

out=$(HOME=$work/home LD_LIBRARY_PATH=$libdir VEYR_AUTOSTART_SERVICE=false "$work/c_app_pc" 2>&1) ||
  { echo "c_app_pc exited with $?"; status=1; }
grep -qx "own log" <<< "$out" || { echo "$work/c_app_pc:"; echo "$out"; status=1; }

# A home of its own, without settings: the program reads a setting's default.
mkdir -p "$work/module-home"
for program in "${moduleFromPkgConfig[@]}" "$work/cmake-build/runtime_module"; do
  folder=$(mktemp -d "$work/module-XXXXXX")
  out=$(HOME=$work/module-home LD_LIBRARY_PATH=$libdir LD_PRELOAD=$preload VK_ICD_FILENAMES=$lavapipe \
        VEYR_AUTOSTART_SERVICE=false VEYR_VLK_REQUIRE_VALIDATION=true VEYR_LOG_WRITE_TO_STDOUT=true \
        "$program" "$folder" 2>&1) || { echo "$program exited with $?"; status=1; }
  echo "$program:"; grep -E "FAILED|passed$" <<< "$out" || echo "$out" | tail -n 20
  grep -qx "module passed" <<< "$out" || status=1
  if grep -q "{ Error }" <<< "$out"; then echo "validation errors:"; grep "{ Error }" <<< "$out"; status=1; fi
done

pngs=$(find "$work/frames" -name '*.png' | wc -l)
echo "the simulated compositor wrote $pngs PNG files"
[ "$pngs" -gt 0 ] || status=1
exit $status
