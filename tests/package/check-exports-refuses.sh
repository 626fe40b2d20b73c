#!/usr/bin/env bash
# The export check fails when the library and the C++ lists differ by one name: an exported name
# taken out of its list is reported as exported but not listed, and a listed name the library
# does not define as not exported.
# Usage: check-exports-refuses.sh CHECK-EXPORTS ARGUMENTS... (the check's own; the first C++ list
# is the one altered)
set -euo pipefail
check=$1
shift
args=("$@")
list=${args[6]}
work=$(mktemp -d /tmp/veyr-exports-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

# The last exact name of the list, left out.
removed=$(grep -v -e '^#' -e '\*$' "$list" | grep . | tail -n 1)
grep -vxF "$removed" "$list" > "$work/fewer.txt"
args[6]=$work/fewer.txt
if out=$("$check" "${args[@]}"); then
  echo "passed without listing $removed"; status=1
elif ! grep -qF "($removed)" <<< "$(grep '^exported but not listed: ' <<< "$out")"; then
  echo "the unlisted $removed was not reported:"; echo "$out"; status=1
fi

# A name the library does not define, added.
{ cat "$list"; echo "Veyr::notExported()"; } > "$work/more.txt"
args[6]=$work/more.txt
if out=$("$check" "${args[@]}"); then
  echo "passed with Veyr::notExported() listed"; status=1
elif ! grep -qx "not exported: Veyr::notExported()" <<< "$out"; then
  echo "the missing Veyr::notExported() was not reported:"; echo "$out"; status=1
fi
[ "$status" -eq 0 ] && echo "both differences refused"
exit $status
