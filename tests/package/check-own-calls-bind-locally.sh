#!/usr/bin/env bash
# The library's own calls of the functions it exports stay direct: no dynamic relocation names
# an exported function, so a program that defines, or preloads, a function of the same name
# cannot divert the library's calls to it, and none of them goes through a lookup at load time.
# Usage: check-own-calls-bind-locally.sh LIBRARY
set -euo pipefail
library=$1
# Read each table once: a sanitized library carries hundreds of thousands of relocations.
defined=$(nm -D --defined-only "$library" | awk '$2 == "T" || $2 == "W" { sub(/@.*/, "", $3); print $3 }' | sort -u)
relocated=$(readelf -rW "$library" | awk 'NF >= 5 { sub(/@.*/, "", $5); print $5 }' | sort -u)
[ -n "$defined" ] || { echo "no exported function in $library"; exit 1; }
bound=$(comm -12 <(echo "$defined") <(echo "$relocated"))
if [ -n "$bound" ]; then
  echo "bound at load time, so a program's function of the same name would win:"
  c++filt <<< "$bound"
fi
echo "$(wc -l <<< "$defined") exported functions checked, $(grep -c . <<< "$bound" || true) bound at load time"
[ -z "$bound" ]
