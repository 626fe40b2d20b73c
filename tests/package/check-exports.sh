#!/usr/bin/env bash
# The shared library's dynamic symbol table holds the C interface and nothing else: every listed
# function under its plain (unmangled) name and declared in the public header, the exported
# flag logWriteToStdoutDefault, and no other defined symbol (no internal class, no protocol
# class, no type information that could clash with a host application's own).
# Usage: check-exports.sh LIBRARY HEADER LIST
set -euo pipefail
library=$1 header=$2 list=$3
functions=$(nm -D --defined-only "$library" | awk '$2 == "T" { print $3 }')
defined=$(nm -D --defined-only "$library" | awk '{ print $NF }')
problems=0
while read -r name; do
  [ -z "$name" ] && continue
  if ! grep -qx "$name" <<< "$functions"; then
    echo "not exported: $name"; problems=$((problems + 1))
  fi
  if ! grep -q "VEYR_API Veyr_ErrorCode $name(" "$header"; then
    echo "not declared: $name"; problems=$((problems + 1))
  fi
done < "$list"
if ! nm -D --defined-only "$library" | grep -qE '^[0-9a-f]+ [BD] logWriteToStdoutDefault$'; then
  echo "not exported: logWriteToStdoutDefault"; problems=$((problems + 1))
fi
for name in $defined; do
  [ "$name" = logWriteToStdoutDefault ] && continue
  grep -qx "$name" "$list" || { echo "exported but not listed: $name"; problems=$((problems + 1)); }
done
echo "$(grep -c . "$list") functions checked, $(wc -w <<< "$defined") symbols defined, $problems problems"
[ "$problems" -eq 0 ]
