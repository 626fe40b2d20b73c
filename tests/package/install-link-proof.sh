#!/usr/bin/env bash
# What the installed headers declare links against the installed library alone. Installs the
# build into a temporary prefix, reads every installed C++ header through clang's AST
# (header-functions.py), and builds a program that takes the address of each function and member
# function declared there that is not inline, constexpr, pure, deleted, defaulted in the header or a
# template, linked with `pkg-config --libs veyrclient` and nothing else: no undefined reference
# may remain. With --mac-flavour, the macOS flavour's package part instead: the flavour's library
# and its factory headers, installed as their own component beside the package, each function they
# declare linked against the flavour's library.
# Usage: install-link-proof.sh [--mac-flavour] BUILD_DIR [SANITIZER-LINK-FLAGS]
# The program is built with $CXX when set (the compiler of a sanitized build); the headers are read
# by clang++-14 (or $VEYR_CLANG).
set -euo pipefail
mac=0
if [ "${1:-}" = --mac-flavour ]; then mac=1; shift; fi
build=$1 sanitize=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
clang=${VEYR_CLANG:-clang++-14}
work=$(mktemp -d /tmp/veyr-link-proof-XXXXXX)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
runtimeInclude=$prefix/include/VeyrClient
if [ "$mac" -eq 1 ]; then
  cmake --install "$build" --prefix "$prefix" --component MacFlavour > /dev/null
  library=$(ls "$prefix"/lib*/libVeyrClientMacFlavour.so)
  find "$runtimeInclude/render/metal" "$runtimeInclude/render/opengl/macos" -name '*.h' | sort > "$work/headers.txt"
  [ "$(wc -l < "$work/headers.txt")" -eq 2 ] || { echo "the flavour's factory headers are not installed"; exit 1; }
  roots=$(paste -sd, "$work/headers.txt")
  libs="-L$(dirname "$library") -lVeyrClientMacFlavour"
else
  libdir=$(dirname "$(ls "$prefix"/lib*/libVeyrClient.so | head -n 1)")
  if ls "$prefix"/lib*/libVeyrClientMacFlavour.so > /dev/null 2>&1; then
    echo "the macOS flavour is installed with the package, not only as its own component"; exit 1
  fi
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  find "$runtimeInclude" -name '*.h' | sort > "$work/headers.txt"
  roots=$runtimeInclude/
  libs=$(pkg-config --libs veyrclient)
fi
headerCount=$(wc -l < "$work/headers.txt")
[ "$headerCount" -gt 0 ] || { echo "no C++ header installed"; exit 1; }

# One translation unit of every header, dumped with a name filter: in full, the dump of the
# third-party headers they include (Vulkan-Hpp above all) runs to gigabytes. The filter is the
# library's namespaces; every other namespace an installed header opens, and the functions of a
# header that opens none, are dumped from a unit of those headers alone.
include_all() { sed "s|^$runtimeInclude/\(.*\)|#include \"\1\"|"; }
include_all < "$work/headers.txt" > "$work/unit-0.cpp"
echo Veyr > "$work/filter-0"
index=0
while read -r header; do
  # Namespaces outside the library's own (a namespace inside Veyr is in its dump).
  names=$(awk '/^namespace Veyr([ :]|$)/ { inside = 1 } /^} \/\/ namespace Veyr/ { inside = 0 }
               /^namespace [A-Za-z_]/ && !inside && $2 !~ /^Veyr/ { print $2 "::" }' "$header" | sort -u)
  if ! grep -q '^namespace ' "$header"; then
    names=$( (grep -o '^VEYR_EXPORT [^(]*[ &*][A-Za-z_][A-Za-z0-9_]*(' "$header" || true) |
      sed 's/.*[ &*]\([A-Za-z_][A-Za-z0-9_]*\)($/\1/' | sort -u)
  fi
  for name in $names; do
    index=$((index + 1))
    echo "$header" | include_all > "$work/unit-$index.cpp"
    echo "$name" > "$work/filter-$index"
  done
done < "$work/headers.txt"
pids=()
for unit in "$work"/unit-*.cpp; do
  number=${unit##*/unit-}
  number=${number%.cpp}
  "$clang" -x c++ -std=c++17 -fsyntax-only -I"$runtimeInclude" -I"$prefix/include" -Xclang -ast-dump=json \
    -Xclang -ast-dump-filter="$(cat "$work/filter-$number")" "$unit" > "$work/dump-$number.json" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || { echo "the installed headers do not compile together"; exit 1; }; done
python3 "$here/header-functions.py" "$roots" "$work"/dump-*.json > "$work/functions.txt"
count=$(wc -l < "$work/functions.txt")
[ "$count" -gt 0 ] || { echo "no function found in the installed headers"; exit 1; }

# Each by its symbol: a constructor or destructor has no address in C++, and the symbol is what
# the linker resolves.
{
  echo "// Generated from the installed headers: the address of every function they declare."
  echo "#include <cstdio>"
  echo "extern \"C\" {"
  cut -f1 "$work/functions.txt" | sed 's/.*/void &();/'
  echo "}"
  # Of external linkage, so that the compiler keeps the table, and with it every reference,
  # whether or not it optimises: an unused table of internal linkage is dropped, and the link
  # then proves nothing.
  echo "extern void* const addresses[];"
  echo "void* const addresses[] = {"
  cut -f1 "$work/functions.txt" | sed 's/.*/    reinterpret_cast<void*>(\&&),/'
  echo "};"
  echo "int main() { std::printf(\"%zu\\n\", sizeof addresses / sizeof addresses[0]); }"
} > "$work/addresses.cpp"
# shellcheck disable=SC2086
if ! ${CXX:-c++} -std=c++17 -w $sanitize "$work/addresses.cpp" -o "$work/addresses" $libs 2> "$work/link.txt"; then
  undefined=$(grep -o "undefined reference to \`[^']*'" "$work/link.txt" | sort -u || true)
  if [ -n "$undefined" ]; then
    echo "$(grep -c . <<< "$undefined") of $count functions declared by the installed headers do not link:"
    sed "s/undefined reference to \`\(.*\)'/\1/" <<< "$undefined" | c++filt | sed 's/^/  /'
  else
    cat "$work/link.txt"
  fi
  exit 1
fi
echo "$count functions declared by $headerCount installed headers link against $(basename "${library:-libVeyrClient.so}") alone"
