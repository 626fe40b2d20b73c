#!/usr/bin/env bash
# The library's own calls of the Vulkan extension names reach its own forwarders even when the
# application defines the same names: each forwarder is exported as a defined function, and no
# dynamic relocation names it, so nothing the dynamic linker binds can divert a call.
# Usage: check-own-vulkan-calls.sh LIBRARY VULKAN-LIST
set -euo pipefail
library=$1 list=$2
defined=$(nm -D --defined-only "$library")
relocations=$(readelf -rW "$library")
problems=0
while read -r name; do
  [ -z "$name" ] && continue
  grep -qE "^[0-9a-f]+ T $name\$" <<< "$defined" || { echo "not exported: $name"; problems=$((problems + 1)); }
  if grep -qw "$name" <<< "$relocations"; then
    echo "bound at load time, so an application's $name would win: $name"; problems=$((problems + 1))
  fi
done < "$list"
echo "$(grep -c . "$list") forwarders checked, $problems problems"
[ "$problems" -eq 0 ]
