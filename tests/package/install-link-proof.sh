#!/usr/bin/env bash
# What the installed headers declare links against the installed library alone. Installs the
# build into a temporary prefix, reads every installed C++ header through clang's AST
# (header-declarations.py) and selects by place: every declaration made in an installed header
# whose definition is not in a header, whatever its name, namespace or mark (functions in any
# namespace or none, members, explicit specializations and instantiations, variables, pure virtual
# functions with bodies), and every class the headers declare polymorphic. It then builds a
# program that takes the address of each declaration by its symbol and the type information of
# each class by typeid, and derives a class of its own from each polymorphic class not declared
# final (its virtual table names what the base's reaches: the base's overriders, through thunks
# where the base has two polymorphic bases, and its base-object destructor), compiled and linked
# with the module's flags and nothing else: no undefined reference may remain. Prints the counts
# by kind. With --mac-flavour, the macOS flavour's package part instead: the flavour's library
# and its factory headers, installed as their own component beside the package, each
# declaration they make linked against the flavour's library. With --library FILE, FILE takes
# the place of the installed library (the proof's own check hands it a library that hides one
# declaration of each kind).
# Usage: install-link-proof.sh [--mac-flavour] [--library FILE] BUILD_DIR [SANITIZER-LINK-FLAGS]
# The program is built with $CXX when set (the compiler of a sanitized build); the headers are read
# by clang++-14 (or $VEYR_CLANG).
set -euo pipefail
mac=0 replacement=
while true; do
  case "${1:-}" in
    --mac-flavour) mac=1; shift ;;
    --library) replacement=$(realpath "$2"); shift 2 ;;
    *) break ;;
  esac
done
build=$1 sanitize=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
clang=${VEYR_CLANG:-clang++-14}
cxx=${CXX:-c++}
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
  cflags="-I$prefix/include -I$runtimeInclude"
  libs="-L$(dirname "$library") -lVeyrClientMacFlavour"
else
  library=$(ls "$prefix"/lib*/libVeyrClient.so | head -n 1)
  if ls "$prefix"/lib*/libVeyrClientMacFlavour.so > /dev/null 2>&1; then
    echo "the macOS flavour is installed with the package, not only as its own component"; exit 1
  fi
  export PKG_CONFIG_PATH=$(dirname "$library")/pkgconfig
  find "$runtimeInclude" -name '*.h' | sort > "$work/headers.txt"
  roots=$runtimeInclude/
  # The module a program of the runtime builds with: its flags are all the program gets.
  module=veyrclient-runtime
  cflags=$(pkg-config --cflags "$module")
  libs=$(pkg-config --libs "$module")
fi
if [ -n "$replacement" ]; then
  cp "$replacement" "$(realpath "$library")"
fi
headerCount=$(wc -l < "$work/headers.txt")
[ "$headerCount" -gt 0 ] || { echo "no C++ header installed"; exit 1; }

# One translation unit of the headers, dumped whole. The third-party headers they include come
# from a precompiled header, whose declarations the dump leaves out: dumped, Vulkan-Hpp's alone
# run to gigabytes. The precompiled header is what the installed headers include from outside
# the folder: their <...> includes and the public C header.
include_all() { sed "s|^$runtimeInclude/\(.*\)|#include \"\1\"|"; }
find "$runtimeInclude" -name '*.h' -print0 | xargs -0 cat | sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\(["<][^">]*[">]\).*/\1/p' |
  sort -u | while read -r included; do
    name=${included:1:-1}
    if [[ $included == \<* ]] || [ ! -e "$runtimeInclude/$name" ]; then echo "#include $included"; fi
  done > "$work/outside.h"
# shellcheck disable=SC2086
"$clang" -x c++-header -std=c++17 $cflags "$work/outside.h" -o "$work/outside.pch" ||
  { echo "the headers the installed headers include do not compile together"; exit 1; }
include_all < "$work/headers.txt" > "$work/unit.cpp"
# shellcheck disable=SC2086
"$clang" -x c++ -std=c++17 -fsyntax-only $cflags -include-pch "$work/outside.pch" -Xclang -ast-dump=json \
  "$work/unit.cpp" > "$work/dump.json" || { echo "the installed headers do not compile together"; exit 1; }
# A pure virtual function has a body only where the library's own objects define it.
find "$build/src" -name '*.o' -print0 | xargs -0 nm --defined-only 2> /dev/null | awk 'NF == 3 { print $3 }' |
  sort -u > "$work/defined.txt"
python3 "$here/header-declarations.py" "$roots" "$work/defined.txt" "$work/dump.json" > "$work/declarations.txt"
[ -s "$work/declarations.txt" ] || { echo "no declaration found in the installed headers"; exit 1; }
symbols() { awk -F'\t' -v kinds="$1" 'index(" " kinds " ", " " $1 " ") { print $2 }' "$work/declarations.txt"; }
# The polymorphic classes a program may derive from: those not declared final.
derivable() { LC_ALL=C comm -23 <(symbols typeinfo | LC_ALL=C sort) <(symbols final | LC_ALL=C sort); }

# The type information of each polymorphic class, as a program takes it: compiled against the
# headers, so that the compiler decides which a program takes from the library (those of a class
# with a function that is virtual and defined out of line, with its virtual table).
{
  echo "// Generated from the installed headers: the type information of every polymorphic class."
  include_all < "$work/headers.txt"
  echo "#include <typeinfo>"
  echo "extern const std::type_info* const typeinfos[];"
  echo "const std::type_info* const typeinfos[] = {"
  symbols typeinfo | sed 's/.*/    \&typeid(&),/'
  echo "    nullptr,"
  echo "};"
  # A class of the program's own derived from each that is not final, as a program derives one:
  # its key function, defined here, puts its virtual table here.
  echo "namespace VeyrLinkProof {"
  derivable | awk '{
    printf "struct Derived%d : ::%s {\n    virtual void linkProofKey();\n};\n", NR, $0
    printf "void Derived%d::linkProofKey() {}\n", NR }'
  echo "} // namespace VeyrLinkProof"
} > "$work/typeinfos.cpp"
# shellcheck disable=SC2086
${cxx} -std=c++17 -w $sanitize $cflags -c "$work/typeinfos.cpp" -o "$work/typeinfos.o" ||
  { echo "the type information of the installed headers' classes, or a class derived from one, does not compile"; exit 1; }
# The virtual table of each class whose type information the program takes from the library.
nm --undefined-only "$work/typeinfos.o" | awk '$2 ~ /^_ZTI/ { print $2 }' > "$work/typeinfo-symbols.txt"
paste "$work/typeinfo-symbols.txt" <(c++filt < "$work/typeinfo-symbols.txt") |
  awk -F'\t' 'NR == FNR { ours["typeinfo for " $0] = 1; next } ($2 in ours) { print "_ZTV" substr($1, 5) }' \
    <(symbols typeinfo) - > "$work/vtables.txt"

# Each function and variable by its symbol: a constructor or destructor has no address in C++, an
# overload none without its type, and the symbol is what the linker resolves.
{
  echo "// Generated from the installed headers: the address of every declaration they make."
  echo "#include <cstdio>"
  echo "extern \"C\" {"
  symbols "function member specialization pure" | sed 's/.*/void &();/'
  { symbols variable; cat "$work/vtables.txt"; } | sed 's/.*/extern char &;/'
  echo "}"
  # Of external linkage, so that the compiler keeps the table, and with it every reference,
  # whether or not it optimises: an unused table of internal linkage is dropped, and the link
  # then proves nothing.
  echo "extern void* const addresses[];"
  echo "void* const addresses[] = {"
  symbols "function member specialization pure" | sed 's/.*/    reinterpret_cast<void*>(\&&),/'
  { symbols variable; cat "$work/vtables.txt"; } | sed 's/.*/    static_cast<void*>(\&&),/'
  echo "};"
  echo "int main() { std::printf(\"%zu\\n\", sizeof addresses / sizeof addresses[0]); }"
} > "$work/addresses.cpp"

count() { symbols "$1" | grep -c . || true; }
summary="$(count function) functions, $(count member) members, $(count specialization) specializations and instantiations, $(count variable) variables, $(count pure) pure virtual functions with bodies, $(count typeinfo) typeinfos ($(wc -l < "$work/vtables.txt") of them with the library's vtable; $(derivable | grep -c . || true) derived from, $(count final) final)"
# shellcheck disable=SC2086
if ! ${cxx} -std=c++17 -w $sanitize $cflags "$work/addresses.cpp" "$work/typeinfos.o" -o "$work/addresses" \
    -Wl,--no-demangle $libs \
    2> "$work/link.txt"; then
  undefined=$(grep -o "undefined reference to \`[^']*'" "$work/link.txt" | sed "s/undefined reference to \`\(.*\)'/\1/" |
    sort -u || true)
  if [ -n "$undefined" ]; then
    echo "$(grep -c . <<< "$undefined") of the declarations of the installed headers do not link ($summary):"
    while read -r symbol; do
      kind=$(awk -F'\t' -v symbol="$symbol" '$2 == symbol { print $1 }' "$work/declarations.txt")
      case "$symbol" in _ZTI*) kind=typeinfo ;; _ZTV*) kind=vtable ;; _ZTh* | _ZTv*) kind=thunk ;; esac
      [ "$kind" = pure ] && kind="pure virtual"
      echo "  ${kind:-referenced}: $(c++filt "$symbol")"
    done <<< "$undefined"
  else
    cat "$work/link.txt"
  fi
  exit 1
fi
echo "$summary declared by $headerCount installed headers link against $(basename "$library") alone"
