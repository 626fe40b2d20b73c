# Sourced by the script checks: a temporary tree (root, with a space in its path, as a newcomer's
# clone may have) that goes when the check ends, and fail, which counts a failed check in
# failures. Argument: the name of the check, which names the temporary folder.
tmp=$(mktemp -d "/tmp/veyr-$1-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
root="$tmp/my clone"
