#!/usr/bin/env bash
# The library's own calls of the Vulkan extension names reach its own forwarders even when the
# application defines the same names: each forwarder is exported as a defined function, and no
# dynamic relocation names it, so nothing the dynamic linker binds can divert a call.
# Usage: check-own-vulkan-calls.sh LIBRARY VULKAN-LIST
set -euo pipefail
library=$1 list=$2
# Read each table once: a sanitized library carries hundreds of thousands of relocations.
defined=$(nm -D --defined-only "$library" | awk '$2 == "T" { sub(/@.*/, "", $3); print $3 }' | sort -u)
relocated=$(readelf -rW "$library" | awk 'NF >= 5 { sub(/@.*/, "", $5); print $5 }' | sort -u)
problems=0
while read -r name; do
  [ -z "$name" ] && continue
  grep -qxF "$name" <<< "$defined" || { echo "not exported: $name"; problems=$((problems + 1)); }
  if grep -qxF "$name" <<< "$relocated"; then
    echo "bound at load time, so an application's $name would win: $name"; problems=$((problems + 1))
  fi
done < "$list"
echo "$(grep -c . "$list") forwarders checked, $problems problems"
[ "$problems" -eq 0 ]
