#!/usr/bin/env bash
# The shared library's dynamic symbol table holds the C interface, the C++ names exported for the
# runtime's other programs, and nothing else: every listed function under its plain (unmangled)
# name and declared in the public header, the exported flag logWriteToStdoutDefault, and no other
# defined symbol (no internal class, no protocol class, no type information that could clash
# with a host application's own). Besides them, exactly the forwarders of the Vulkan extension
# commands, under their Vulkan names.
# A listed C++ name (_Z...) is a function the header declares under its plain name with that
# symbol as its assembler label: exported only under the C++ name, never under the plain one.
# The hidden list: functions that the header never mentions, exported under their plain names,
# or a C++ function (_Z...) under its C++ name only.
# The GL list: the GL wrappers, each exported exactly once as the C++ function GL::<name>(...).
# The C++ lists: the names exported for the runtime's other programs, each line a demangled name
# as c++filt prints it (matched exactly) or a pattern ending in '*' (a class's members); each line
# matches at least one defined symbol. '#' starts a comment line. A thunk (non-virtual or virtual)
# is listed with the member it leads to.
# Every defined symbol carries the version node $VEYR_SYMBOL_VERSION as its default version, and
# none is GNU unique: the dynamic linker never unloads a library that defines one.
# Usage: VEYR_SYMBOL_VERSION=NODE check-exports.sh LIBRARY HEADER LIST VULKAN-LIST HIDDEN-LIST GL-LIST [CXX-LIST...]
set -euo pipefail
library=$1 header=$2 list=$3 vulkan_list=$4 hidden_list=$5 gl_list=$6
shift 6
version=${VEYR_SYMBOL_VERSION:?the version node the library defines}
problems=0
definitions=$(readelf -VW "$library" | sed -n '/^Version definition/,/^Version needs/p')
if ! grep -qE "Flags: none .* Name: $version\$" <<< "$definitions"; then
  echo "no version node $version"; problems=$((problems + 1))
fi
# Some linkers list the node as an absolute symbol of its own name; every other name ends in @@NODE.
versioned_table=$(nm -D --with-symbol-versions --defined-only "$library" | grep -vxE "0+ A $version" || true)
while read -r _ type name; do
  [[ $name == *"@@$version" ]] || { echo "exported without the version node $version: $name"; problems=$((problems + 1)); }
  [ "$type" != u ] || { echo "GNU unique, which keeps the library loaded for good: $name"; problems=$((problems + 1)); }
done <<< "$versioned_table"
table=$(sed 's/@.*//' <<< "$versioned_table")
functions=$(awk '$2 == "T" { print $3 }' <<< "$table")
defined=$(awk '{ print $NF }' <<< "$table")
header_text=$(< "$header")
# Every defined symbol under its demangled name, the exported functions as a set, and the
# entries of the C++ lists.
declare -A demangled is_function
while IFS=$'\t' read -r mangled plain; do
  demangled[$mangled]=$plain
done < <(paste <(echo "$defined") <(c++filt <<< "$defined"))
while read -r name; do
  [ -n "$name" ] && is_function[$name]=1
done <<< "$functions"
exported() { [ -n "${is_function[$1]:-}" ]; }
# The demangled form of a name, whether the library defines it or not.
demangle() { if [ -n "${demangled[$1]:-}" ]; then echo "${demangled[$1]}"; else c++filt "$1"; fi; }
cxx_entries=()
for cxx_list in "$@"; do
  while IFS= read -r entry; do
    [[ -z $entry || $entry == \#* ]] || cxx_entries+=("$entry")
  done < "$cxx_list"
done
cxx_listed() { # DEMANGLED-NAME: matches an entry of the C++ lists
  local entry
  for entry in "${cxx_entries[@]}"; do
    if [[ $entry == *\* ]]; then
      [[ $1 == "${entry%\*}"* ]] && return 0
    else
      [[ $1 == "$entry" ]] && return 0
    fi
  done
  return 1
}
while read -r name; do
  [ -z "$name" ] && continue
  if ! exported "$name"; then
    echo "not exported: $name"; problems=$((problems + 1))
  fi
  plain=$name
  if [[ $name == _Z* ]]; then
    plain=$(demangle "$name")
    plain=${plain%%(*}
    if exported "$plain"; then
      echo "exported under its plain name too: $plain"; problems=$((problems + 1))
    fi
    if [[ $header_text != *"__asm__(\"$name\")"* ]]; then
      echo "declared without the label $name: $plain"; problems=$((problems + 1))
    fi
  fi
  if [[ $header_text != *"VEYR_API Veyr_ErrorCode $plain("* ]]; then
    echo "not declared: $plain"; problems=$((problems + 1))
  fi
done < "$list"
while read -r name; do
  [ -z "$name" ] && continue
  exported "$name" || { echo "not exported: $name"; problems=$((problems + 1)); }
  plain=$name
  if [[ $name == _Z* ]]; then
    plain=$(demangle "$name")
    plain=${plain%%(*}
    plain=${plain##* }
    plain=${plain%%\[*}
    if exported "$plain"; then
      echo "exported under its plain name too: $plain"; problems=$((problems + 1))
    fi
  fi
  if grep -qw "$plain" "$header"; then
    echo "hidden but named in the header: $plain"; problems=$((problems + 1))
  fi
done < "$hidden_list"
# Read from the saved table: grep -q stopping early would fail nm's pipe under pipefail.
if ! grep -qE '^[0-9a-f]+ [BD] logWriteToStdoutDefault$' <<< "$table"; then
  echo "not exported: logWriteToStdoutDefault"; problems=$((problems + 1))
fi
while read -r name; do
  [ -z "$name" ] && continue
  exported "$name" || { echo "not exported: $name"; problems=$((problems + 1)); }
done < "$vulkan_list"
# Mangled and demangled name of every defined function in namespace GL, one pair a line, and
# how many functions each demangled name has.
gl_symbols=$(paste -d ' ' <(echo "$functions") <(c++filt <<< "$functions") | awk '$2 ~ /^GL::/ { print $1, $2 }' | sed 's/(.*//')
declare -A gl_count
while read -r mangled plain; do
  [ -n "$mangled" ] && gl_count[$plain]=$((${gl_count[$plain]:-0} + 1))
done <<< "$gl_symbols"
while read -r name; do
  [ -z "$name" ] && continue
  count=${gl_count[GL::$name]:-0}
  [ "$count" -eq 1 ] || { echo "GL::$name exported $count times"; problems=$((problems + 1)); }
done < "$gl_list"
for entry in "${cxx_entries[@]}"; do
  found=0
  for name in $defined; do
    if [[ $entry == *\* ]]; then
      [[ ${demangled[$name]} == "${entry%\*}"* ]] && { found=1; break; }
    else
      [[ ${demangled[$name]} == "$entry" ]] && { found=1; break; }
    fi
  done
  [ "$found" -eq 1 ] || { echo "not exported: $entry"; problems=$((problems + 1)); }
done
# The listed names as sets, looked up once per defined symbol.
declare -A listed gl_plain
while IFS= read -r name; do
  [ -n "$name" ] && listed[$name]=1
done < <(cat "$list" "$hidden_list" "$vulkan_list" <(sed 's/^/GL::/' "$gl_list"))
while read -r mangled plain; do
  [ -n "$mangled" ] && gl_plain[$mangled]=$plain
done <<< "$gl_symbols"
for name in $defined; do
  [ "$name" = logWriteToStdoutDefault ] && continue
  if [[ $name == _ZN2GL* && -n ${gl_plain[$name]:-} ]]; then
    [ -n "${listed[${gl_plain[$name]}]:-}" ] && continue
  fi
  [ -n "${listed[$name]:-}" ] && continue
  cxx_listed "${demangled[$name]}" && continue
  # A thunk leaves with the member it adjusts the object for.
  case ${demangled[$name]} in
    "non-virtual thunk to "* | "virtual thunk to "*)
      cxx_listed "${demangled[$name]#*thunk to }" && continue ;;
  esac
  echo "exported but not listed: $name (${demangled[$name]})"; problems=$((problems + 1))
done
echo "$(cat "$list" "$vulkan_list" "$hidden_list" "$gl_list" | grep -c .) functions and ${#cxx_entries[@]} C++ names checked, $(wc -w <<< "$defined") symbols defined, $problems problems"
[ "$problems" -eq 0 ]
