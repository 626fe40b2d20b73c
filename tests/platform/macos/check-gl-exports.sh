#!/bin/sh
# The flavour's shared library must export exactly the GL wrappers of the list, each in
# namespace GL under its entry point's name.
# Usage: check-gl-exports.sh <library> <list of wrapper names>
set -eu
exported=$(nm -DC --defined-only "$1" | sed -n 's/.* GL::\(gl[A-Za-z0-9]*\)(.*/\1/p' | sort -u)
expected=$(grep -E '^gl' "$2" | sort -u)
if [ "$exported" != "$expected" ]; then
    echo "GL wrappers exported by $1 differ from $2:"
    printf '%s\n' "$exported" > /tmp/gl-exported.$$
    printf '%s\n' "$expected" | diff - /tmp/gl-exported.$$ || true
    rm -f /tmp/gl-exported.$$
    exit 1
fi
echo "$(printf '%s\n' "$exported" | wc -l) GL wrappers exported"
