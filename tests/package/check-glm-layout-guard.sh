#!/usr/bin/env bash
# The installed headers hold glm types in exported layouts (Transform, the camera, the windows)
# and pass them to exported functions (a render texture's size): a program compiled with a glm
# configuration that lays them out or passes them otherwise must fail to compile, not read the
# library's fields at other offsets or its arguments from other places. Installs the built library into a temporary
# prefix, checks that every installed header that includes glm includes render/GlmLayout.h
# before it, and compiles a program using a Transform with each configuration.
# Usage: check-glm-layout-guard.sh BUILD_DIR (compiler: $CXX, default c++)
set -euo pipefail
build=$1
cxx=${CXX:-c++}
work=$(mktemp -d /tmp/veyr-glm-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
include=$prefix/include/VeyrClient
problems=0

[ -f "$include/render/GlmLayout.h" ] || { echo "render/GlmLayout.h is not installed"; exit 1; }
headers=0
while IFS= read -r header; do
  name=${header#"$include"/}
  first_glm=$(grep -n -m 1 '^#include <glm/' "$header" | cut -d: -f1 || true)
  [ -n "$first_glm" ] || continue
  [ "$name" = render/GlmLayout.h ] && continue
  headers=$((headers + 1))
  guard=$(grep -n -m 1 '^#include "render/GlmLayout.h"' "$header" | cut -d: -f1 || true)
  if [ -z "$guard" ] || [ "$guard" -gt "$first_glm" ]; then
    echo "$name includes glm before render/GlmLayout.h"; problems=$((problems + 1))
  fi
done < <(find "$include" -name '*.h' | LC_ALL=C sort)

cat > "$work/transform.cpp" << 'CPP'
#include "render/Transform.h"

#include <cstdio>

int main()
{
    Veyr::Transform t;
    t.position = {1.f, 2.f, 3.f};
    t.updateXform();
    std::printf("%g %g %g\n", t.xform[3][0], t.xform[3][1], t.xform[3][2]);
}
CPP
# Defines, and the message the compile must fail with (none: it must compile).
cases=(
  "|"
  "-DGLM_FORCE_INTRINSICS|"
  "-DGLM_FORCE_SWIZZLE -DGLM_FORCE_SIZE_T_LENGTH|"
  "-DGLM_FORCE_DEFAULT_ALIGNED_GENTYPES -DGLM_FORCE_INTRINSICS|glm::vec3 is laid out unlike in libVeyrClient"
  "-DGLM_FORCE_QUAT_DATA_WXYZ|glm::quat stores w first"
  "-DGLM_FORCE_CTOR_INIT|glm::vec2 is passed unlike in libVeyrClient (not trivially copyable or not of standard layout): build without GLM_FORCE_CTOR_INIT"
)
for entry in "${cases[@]}"; do
  defines=${entry%%|*} expected=${entry#*|}
  # shellcheck disable=SC2086
  if out=$("$cxx" -std=c++17 -fsyntax-only -I "$include" -I "$prefix/include" $defines "$work/transform.cpp" 2>&1); then
    if [ -n "$expected" ]; then
      echo "compiled with ${defines}"; problems=$((problems + 1))
    fi
  elif [ -z "$expected" ]; then
    echo "failed with ${defines:-the default configuration}:"; echo "$out"; problems=$((problems + 1))
  elif [[ $out != *"$expected"* ]]; then
    echo "failed with $defines, but without \"$expected\":"; echo "$out"; problems=$((problems + 1))
  fi
done
echo "$headers headers including glm checked, ${#cases[@]} configurations compiled, $problems problems"
[ "$problems" -eq 0 ]
