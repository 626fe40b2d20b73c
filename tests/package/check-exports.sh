#!/usr/bin/env bash
# Every exported function of the C interface is in the shared library's dynamic symbol table
# under its plain (unmangled) name, and declared in the public header.
# Usage: check-exports.sh LIBRARY HEADER LIST
set -euo pipefail
library=$1 header=$2 list=$3
symbols=$(nm -D --defined-only "$library" | awk '$2 == "T" { print $3 }')
missing=0
while read -r name; do
  [ -z "$name" ] && continue
  if ! grep -qx "$name" <<< "$symbols"; then
    echo "not exported: $name"; missing=$((missing + 1))
  fi
  if ! grep -q "VEYR_API Veyr_ErrorCode $name(" "$header"; then
    echo "not declared: $name"; missing=$((missing + 1))
  fi
done < "$list"
# And nothing named veyr_ is exported that the list does not know.
for name in $(grep '^veyr_' <<< "$symbols"); do
  grep -qx "$name" "$list" || { echo "exported but not listed: $name"; missing=$((missing + 1)); }
done
echo "$(grep -c . "$list") functions checked, $missing problems"
[ "$missing" -eq 0 ]
