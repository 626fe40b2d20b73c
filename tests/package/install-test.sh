#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds examples/gaze_pose.c and
# examples/compositor_frames.c against the installed copy with find_package(VeyrClient) (a project
# enabling C alone at cmake_minimum_required 3.10: no other package searched, no warning) and with
# pkg-config (the C module, veyrclient / Veyr::VeyrClient), and runs every build briefly against
# the simulated runtime service and the simulated compositor; a C application with a
# "common/Log.h" of its own builds and runs with the C module's flags before its own. The programs
# of the runtime use the C++ module alone (veyrclient-runtime, or Veyr::VeyrClientRuntime through
# find_package(VeyrClient COMPONENTS Runtime) in a project asking for C++14): RuntimeModule.cpp (a
# transform, a directory on a boost path, a dynamic_cast to the Vulkan backend, a typed setting,
# the library's variables, an exported render texture's size) built by g++ and by clang++-14 with
# -std=c++17, and refused with GLM_FORCE_CTOR_INIT, and RuntimeBackend.cpp, run on lavapipe: every
# Vulkan factory and selecting factory on an Xvfb of its own, a Vulkan pass's wait and the
# headset display's lookup, a render texture imported from a second process and read back, a
# headset made against the simulated service, the service and app launchers finding the program.
# Neither module names a standard or links GL: a C file compiles with the C++ module's flags, a
# C++20 program with its own standard before them, and no program needs a GL library. Each
# installed C++ header compiles on its own with the C++ module's flags, stops on the error naming
# C++17 below it, and none includes a generated protocol header, a Vulkan-Hpp part header or a
# test header. Then other installs: the tree configured with CMAKE_INSTALL_INCLUDEDIR=include/veyr
# serves a C and a C++ program, and the C part alone (no C++ headers, no Runtime targets file)
# serves a C project and a C and C++ project, while a search asking for Runtime fails naming what
# is missing.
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

# Configures a consumer's CMake project against a prefix: any warning fails it, as an error does.
# Usage: configure_project SOURCE BUILD PREFIX [CMAKE-ARGUMENTS...]
configure_project() {
  local out
  out=$(cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$3" -DCMAKE_EXE_LINKER_FLAGS="$flags" "${@:4}" 2>&1) ||
    { echo "$out"; echo "$1 does not configure against $3"; return 1; }
  if grep -q "CMake Warning" <<< "$out"; then echo "$out"; echo "$1 configures with a warning"; return 1; fi
}
# A program's dynamic section names no GL library: the C++ module's headers use GL's types alone.
names_no_gl() { # PROGRAM
  local needed
  needed=$(readelf -dW "$1" | awk '/\(NEEDED\)/ { print $NF }')
  if grep -E '\[lib(GL|OpenGL|GLX)\.so' <<< "$needed"; then echo "$1 needs a GL library"; return 1; fi
}

# find_package, as a C project asks: the C examples in a project enabling C alone, at the oldest
# cmake_minimum_required the package serves. Its plain search defines Veyr::VeyrClient and nothing
# else: no package of the C++ module is searched (Boost's search needs a C++ compiler), none
# enters the cache, and nothing warns. The frame example brings its own Vulkan, as an
# application does.
mkdir -p "$work/cmake-app"
cp "$source/examples/gaze_pose.c" "$source/examples/compositor_frames.c" "$work/cmake-app/"
cat > "$work/cmake-app/CMakeLists.txt" << 'CMAKE'
cmake_minimum_required(VERSION 3.10)
project(VeyrApps C)
find_package(VeyrClient REQUIRED)
if(TARGET Veyr::VeyrClientRuntime OR DEFINED VeyrClient_RUNTIME_INCLUDE_DIR)
  message(FATAL_ERROR "a plain search defined the C++ module")
endif()
find_package(Vulkan REQUIRED)
add_executable(gaze_pose gaze_pose.c)
target_link_libraries(gaze_pose PRIVATE Veyr::VeyrClient)
add_executable(compositor_frames compositor_frames.c)
target_link_libraries(compositor_frames PRIVATE Veyr::VeyrClient Vulkan::Vulkan)
set_target_properties(gaze_pose compositor_frames PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
CMAKE
configure_project "$work/cmake-app" "$work/cmake-build" "$prefix" || exit 1
if grep -iE '^(boost|glm|opengl|pkg_config|veyrclient_zmq)[^:]*:' "$work/cmake-build/CMakeCache.txt"; then
  echo "the C project's search left the C++ module's packages in its cache (above)"; exit 1
fi
cmake --build "$work/cmake-build" > /dev/null

# The programs of the runtime ask for the C++ module by name, in a project asking for C++14:
# the module lifts it to C++17.
mkdir -p "$work/runtime-app"
cp "$source/tests/package/RuntimeBackend.cpp" "$source/tests/package/RuntimeModule.cpp" "$work/runtime-app/"
cat > "$work/runtime-app/CMakeLists.txt" << 'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(VeyrRuntimeApps CXX)
set(CMAKE_CXX_STANDARD 14)
find_package(VeyrClient REQUIRED COMPONENTS Runtime)
add_executable(runtime_backend RuntimeBackend.cpp)
add_executable(runtime_module RuntimeModule.cpp)
foreach(program IN ITEMS runtime_backend runtime_module)
  target_link_libraries(${program} PRIVATE Veyr::VeyrClientRuntime)
  target_compile_options(${program} PRIVATE -Wall -Wextra -pedantic -Werror)
endforeach()
CMAKE
configure_project "$work/runtime-app" "$work/runtime-build" "$prefix" || exit 1
cmake --build "$work/runtime-build" > /dev/null
names_no_gl "$work/runtime-build/runtime_module" || exit 1

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
# Neither module names a standard: the program's own stands.
if grep -n -- '^[^#]*-std' "$libdir"/pkgconfig/*.pc; then echo "a .pc file names a standard (above)"; exit 1; fi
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
# The C++ module's flags hold nothing a C compiler refuses.
# shellcheck disable=SC2046
${CC:-cc} -std=c11 -Wall -Wextra -pedantic -Werror -fsyntax-only $(pkg-config --cflags veyrclient-runtime) \
  "$source/examples/gaze_pose.c" || { echo "a C file does not compile with the C++ module's flags"; exit 1; }

# The programs of the runtime with the C++ module's flags and the standard they ask for (clang++-14
# defaults to C++14): its headers and the packages they need (Boost.Filesystem for
# ensureDirectory on a path, Vulkan, ZeroMQ; GL's and glm's headers).
# shellcheck disable=SC2046,SC2086
${CXX:-c++} -std=c++17 -Wall -Wextra -pedantic -Werror $flags "$source/tests/package/RuntimeBackend.cpp" \
  -o "$work/runtime_backend_pc" $(pkg-config --cflags --libs veyrclient-runtime)
# A camera, an entity tree and the log.
# shellcheck disable=SC2046,SC2086
${CXX:-c++} -std=c++17 -Wall -Wextra -pedantic -Werror $flags "$source/tests/package/ScenePackage.cpp" \
  -o "$work/scene_pc" $(pkg-config --cflags --libs veyrclient-runtime)
# By both compilers, g++ at its default standard. A sanitized library needs the sanitizer runtime
# of the compiler that built it: there the other compiler only compiles, and the tree's builds it.
moduleFromPkgConfig=()
for compiler in g++ clang++-14; do
  standard=()
  [ "$compiler" = clang++-14 ] && standard=(-std=c++17)
  if [ -z "$sanitize" ]; then
    # shellcheck disable=SC2046
    "$compiler" "${standard[@]}" -Wall -Wextra -pedantic -Werror "$source/tests/package/RuntimeModule.cpp" \
      -o "$work/runtime_module_$compiler" $(pkg-config --cflags --libs veyrclient-runtime)
    moduleFromPkgConfig+=("$work/runtime_module_$compiler")
  else
    # shellcheck disable=SC2046
    "$compiler" "${standard[@]}" -Wall -Wextra -pedantic -Werror -c "$source/tests/package/RuntimeModule.cpp" \
      -o "$work/runtime_module_$compiler.o" $(pkg-config --cflags veyrclient-runtime)
  fi
done
if [ -n "$sanitize" ]; then
  # shellcheck disable=SC2046,SC2086
  ${CXX:-c++} -std=c++17 -Wall -Wextra -pedantic -Werror $flags "$source/tests/package/RuntimeModule.cpp" \
    -o "$work/runtime_module_pc" $(pkg-config --cflags --libs veyrclient-runtime)
  moduleFromPkgConfig+=("$work/runtime_module_pc")
fi
for program in "${moduleFromPkgConfig[@]}" "$work/runtime_backend_pc"; do names_no_gl "$program" || exit 1; done

# A later standard named before the module's flags stands.
cat > "$work/consteval.cpp" << 'CPP'
#include "render/Transform.h"
static_assert(__cplusplus >= 202002L, "the program's own standard");
consteval float twice(float value) { return 2 * value; }
int main()
{
    Veyr::Transform transform;
    transform.position.x = twice(1.f);
    return transform.position.x == 2.f ? 0 : 1;
}
CPP
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -pedantic -Werror -c "$work/consteval.cpp" -o "$work/consteval.o" \
  $(pkg-config --cflags veyrclient-runtime) || { echo "a C++20 program does not compile with the C++ module's flags"; exit 1; }

# A glm configuration that passes glm values otherwise than the library is refused, naming the
# define; the library's own reads an exported texture's size (the module programs, below).
# shellcheck disable=SC2046
if out=$(g++ -DGLM_FORCE_CTOR_INIT -fsyntax-only "$source/tests/package/RuntimeModule.cpp" \
           $(pkg-config --cflags veyrclient-runtime) 2>&1); then
  echo "a program built with GLM_FORCE_CTOR_INIT compiled"; exit 1
elif ! grep -q "is passed unlike in libVeyrClient.*GLM_FORCE_CTOR_INIT" <<< "$out"; then
  echo "$out" | head -n 20; echo "a program built with GLM_FORCE_CTOR_INIT failed, but not on the glm guard"; exit 1
fi

# Each installed C++ header on its own, with the C++ module's flags only; none reaches a generated
# protocol header, one of Vulkan-Hpp's part headers or a header of the tests. Below C++17
# (clang++-14's default) each stops on the error that names the standard, before anything else.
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
  printf "#include \"%s\"\n" "$relative" | ${CXX:-c++} -std=c++17 -x c++ -fsyntax-only -Wall -Wextra -pedantic -Werror \
    $runtimeCflags - || { echo "does not compile on its own: $relative"; exit 255; }
  # shellcheck disable=SC2086
  out=$(printf "#include \"%s\"\n" "$relative" | clang++-14 -x c++ -fsyntax-only -Wfatal-errors $runtimeCflags - 2>&1) &&
    { echo "compiles below C++17: $relative"; exit 255; }
  grep -q "error: \"libVeyrClient.s C++ headers need C++17" <<< "$out" ||
    { echo "$out" | head -n 5; echo "does not stop on the standard below C++17: $relative"; exit 255; }' _ {}
echo "$headerCount installed C++ headers compile on their own, and stop below C++17"

# Small consumers of other installs: a C program, a C++ program of the C interface, and one of
# the C++ module's (a transform computed by the library).
mkdir -p "$work/consumers"
cat > "$work/consumers/c_consumer.c" << 'C'
#include <VeyrClient.h>
#include <stddef.h>
int main(void) { return veyr_Headset_destroy(NULL) == Veyr_ErrorCode_None; }
C
cat > "$work/consumers/cxx_consumer.cpp" << 'CPP'
#include <VeyrClient.h>
int main() { return veyr_Headset_destroy(nullptr) == Veyr_ErrorCode_None; }
CPP
cat > "$work/consumers/runtime_consumer.cpp" << 'CPP'
#include "render/Transform.h"
#include <VeyrClient.h>
int main()
{
    Veyr::Transform transform;
    transform.position = {1.f, 2.f, 3.f};
    transform.updateXform();
    return transform.xform[3][2] == 3.f && veyr_Headset_destroy(nullptr) != Veyr_ErrorCode_None ? 0 : 1;
}
CPP
# The C part, in a project enabling C alone.
mkdir -p "$work/c-project"
cat > "$work/c-project/CMakeLists.txt" << CMAKE
cmake_minimum_required(VERSION 3.10)
project(CConsumer C)
find_package(VeyrClient REQUIRED)
add_executable(c_consumer $work/consumers/c_consumer.c)
target_link_libraries(c_consumer PRIVATE Veyr::VeyrClient)
CMAKE
# The C part in a project enabling C and C++, its plain search.
mkdir -p "$work/mixed-project"
cat > "$work/mixed-project/CMakeLists.txt" << CMAKE
cmake_minimum_required(VERSION 3.10)
project(MixedConsumer C CXX)
find_package(VeyrClient REQUIRED)
add_executable(c_consumer $work/consumers/c_consumer.c)
add_executable(cxx_consumer $work/consumers/cxx_consumer.cpp)
target_link_libraries(c_consumer PRIVATE Veyr::VeyrClient)
target_link_libraries(cxx_consumer PRIVATE Veyr::VeyrClient)
CMAKE
# Both modules: a C program of the C part and a C++ one of the runtime's.
mkdir -p "$work/both-project"
cat > "$work/both-project/CMakeLists.txt" << CMAKE
cmake_minimum_required(VERSION 3.25)
project(BothConsumer C CXX)
find_package(VeyrClient REQUIRED COMPONENTS Runtime)
add_executable(c_consumer $work/consumers/c_consumer.c)
add_executable(runtime_consumer $work/consumers/runtime_consumer.cpp)
target_link_libraries(c_consumer PRIVATE Veyr::VeyrClient)
target_link_libraries(runtime_consumer PRIVATE Veyr::VeyrClientRuntime)
CMAKE
# The Runtime component asked for, and nothing else: no language, so that the search alone runs.
mkdir -p "$work/runtime-ask"
cat > "$work/runtime-ask/CMakeLists.txt" << 'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(RuntimeAsk NONE)
find_package(VeyrClient REQUIRED COMPONENTS Runtime)
CMAKE
run_consumer() { # PROGRAM LIBDIR
  HOME=$work/home LD_LIBRARY_PATH=$2 VEYR_AUTOSTART_SERVICE=false "$1" > /dev/null 2>&1 ||
    { echo "$1 exited with $?"; return 1; }
}

# Headers installed under CMAKE_INSTALL_INCLUDEDIR=include/veyr, as a distribution may lay them
# out: the exported targets name the folders the files went to, as the .pc files do. The tree is
# configured anew with that folder and only installed: the library does not depend on it, and the
# built one goes where the new tree's install takes it from.
layout=$work/layout-build
cmake -S "$source" -B "$layout" -G Ninja -DCMAKE_INSTALL_INCLUDEDIR=include/veyr -DVEYR_BUILD_TESTS=OFF \
  -DVEYR_BUILD_BENCH=OFF -DVEYR_BUILD_FUZZ=OFF -DVEYR_BUILD_MAC_FLAVOUR=OFF > "$work/layout.log" 2>&1 ||
  { cat "$work/layout.log"; echo "the tree does not configure with CMAKE_INSTALL_INCLUDEDIR=include/veyr"; exit 1; }
cp -P "$build"/src/libVeyrClient.so* "$layout/src/"
layoutPrefix=$work/layout-prefix
cmake --install "$layout" --prefix "$layoutPrefix" > /dev/null
[ -f "$layoutPrefix/include/veyr/VeyrClient.h" ] && [ -d "$layoutPrefix/include/veyr/VeyrClient" ] ||
  { echo "the headers are not under include/veyr"; exit 1; }
configure_project "$work/both-project" "$work/layout-both" "$layoutPrefix" || exit 1
cmake --build "$work/layout-both" > /dev/null
for program in c_consumer runtime_consumer; do
  run_consumer "$work/layout-both/$program" "$(dirname "$(ls "$layoutPrefix"/lib*/libVeyrClient.so)")" || exit 1
done
echo "an install under include/veyr serves a C and a C++ program"

# The C part alone, as a distribution's C development package ships it: the library, the C
# header, the C module's .pc file and the CMake package without the C++ headers, the Runtime
# targets file and the C++ module's .pc file. It serves a C project and a C and C++ project; a
# search asking for Runtime fails and names what is missing.
cPart=$work/c-part
cp -a "$prefix" "$cPart"
rm -r "$cPart/include/VeyrClient"
rm "$cPart"/lib*/cmake/VeyrClient/VeyrClientRuntimeTargets*.cmake "$cPart"/lib*/pkgconfig/veyrclient-runtime.pc
cPartLib=$(dirname "$(ls "$cPart"/lib*/libVeyrClient.so)")
configure_project "$work/c-project" "$work/c-part-c" "$cPart" || exit 1
configure_project "$work/mixed-project" "$work/c-part-mixed" "$cPart" || exit 1
for project in c-part-c c-part-mixed; do cmake --build "$work/$project" > /dev/null; done
for program in c-part-c/c_consumer c-part-mixed/c_consumer c-part-mixed/cxx_consumer; do
  run_consumer "$work/$program" "$cPartLib" || exit 1
done
# Without the headers and the targets file, then with the headers back but still without the
# targets file: the message names what is missing, and only that.
for missing in both targets; do
  [ "$missing" = targets ] && cp -a "$prefix/include/VeyrClient" "$cPart/include/"
  # CMake folds a long message over lines: read as one.
  if out=$(cmake -S "$work/runtime-ask" -B "$work/runtime-ask-$missing" -DCMAKE_PREFIX_PATH="$cPart" 2>&1 |
           tr -s '\n ' '  '; exit "${PIPESTATUS[0]}"); then
    echo "asking for Runtime succeeded without its targets file"; exit 1
  fi
  expected=("Runtime component is not installed" "its targets file")
  if [ "$missing" = both ]; then expected+=("its C++ headers"); elif grep -q "its C++ headers" <<< "$out"; then
    echo "$out"; echo "the message names the C++ headers, which are there"; exit 1
  fi
  for text in "${expected[@]}"; do
    grep -qF "$text" <<< "$out" || { echo "$out"; echo "asking for Runtime failed without naming \"$text\""; exit 1; }
  done
done
echo "the C part alone serves a C project and a C and C++ project, and refuses a search for Runtime"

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
for program in "$work/runtime-build/runtime_backend" "$work/runtime_backend_pc"; do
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
for program in "${moduleFromPkgConfig[@]}" "$work/runtime-build/runtime_module"; do
  folder=$(mktemp -d "$work/module-XXXXXX")
  out=$(HOME=$work/module-home LD_LIBRARY_PATH=$libdir LD_PRELOAD=$preload VK_ICD_FILENAMES=$lavapipe \
        VEYR_AUTOSTART_SERVICE=false VEYR_VLK_REQUIRE_VALIDATION=true VEYR_LOG_WRITE_TO_STDOUT=true \
        VEYR_RENDER_TEXTURE_PORTS_DIR=$work/ports/ "$program" "$folder" 2>&1) || { echo "$program exited with $?"; status=1; }
  echo "$program:"; grep -E "FAILED|passed$|^render texture" <<< "$out" || echo "$out" | tail -n 20
  grep -qx "module passed" <<< "$out" || status=1
  grep -qx "render texture 640 x 480" <<< "$out" || status=1
  if grep -q "{ Error }" <<< "$out"; then echo "validation errors:"; grep "{ Error }" <<< "$out"; status=1; fi
done

pngs=$(find "$work/frames" -name '*.png' | wc -l)
echo "the simulated compositor wrote $pngs PNG files"
[ "$pngs" -gt 0 ] || status=1
exit $status
