#!/usr/bin/env bash
# The README's scripts refuse an argument they cannot use before any package, build or run step,
# and scripts/run-example.sh keeps the last run's frames until a run has new ones.
# Usage: check-script-arguments.sh SOURCE_DIR
# Each script runs from a copy in a temporary tree, whose package step, cmake, built programs and
# examples are stand-ins: the package step and cmake leave a mark in the tree, so that a script
# that went past its check is seen whatever its exit, and a run deletes the tree's frames, never
# those of the source tree. The time-outs only guard against a hang.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/scratch-tree.sh" script-check
mkdir -p "$root/scripts" "$root/bin" "$root/frames" "$root/install/lib/pkgconfig" "$root/install/include" \
         "$root/build/release/tools" "$root/build/release/examples"
cp "$source_dir/scripts/run-example.sh" "$source_dir/scripts/fuzz.sh" "$root/scripts/"
# Both stand-ins are one folder below the tree's root.
went_past="$root/went-past-the-check"
printf '#!/bin/sh\ntouch "$(dirname "$0")/../went-past-the-check"\nexit 0\n' > "$root/scripts/install-deps.sh"
printf '#!/bin/sh\ntouch "$(dirname "$0")/../went-past-the-check"\nexit 0\n' > "$root/bin/cmake"
touch "$root/install/lib/libVeyrClient.so" "$root/install/lib/pkgconfig/veyrclient.pc"
# The simulated services: each opens its socket (the last argument) and waits to be stopped; the
# compositor first writes STAND_IN_FRAMES PNG files into its --png-dir. The examples end at once,
# the second with STAND_IN_STATUS.
cat > "$root/build/release/tools/veyr-sim-service" << 'EOF'
#!/usr/bin/env bash
for last; do :; done
exec perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die; sleep 60' "$last"
EOF
cat > "$root/build/release/tools/veyr-sim-compositor" << 'EOF'
#!/usr/bin/env bash
for last; do :; done
while [ "$#" -gt 0 ]; do [ "$1" = --png-dir ] && dir=$2; shift; done
for i in $(seq "${STAND_IN_FRAMES:-0}"); do echo new > "$dir/frame-$i.png"; done
exec perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die; sleep 60' "$last"
EOF
printf '#!/bin/sh\necho gaze\n' > "$root/build/release/examples/gaze_pose"
printf '#!/bin/sh\nexit "${STAND_IN_STATUS:-0}"\n' > "$root/build/release/examples/compositor_frames"
chmod +x "$root/bin/cmake" "$root"/build/release/tools/* "$root"/build/release/examples/*
export PATH="$root/bin:$PATH"

old_frames() { for i in 1 2 3; do echo old > "$root/frames/old-$i.png"; done; }
frames_now() { (cd "$root/frames" && grep -r . . | LC_ALL=C sort); }

# Each refused argument: exit 2 with no package or cmake step run, the usage line naming it, the
# frames as they were.
old_frames
before=$(frames_now)
for script in run-example.sh fuzz.sh; do
  for arg in abc -5 0; do
    rm -f "$went_past"
    rc=0
    out=$(cd / && timeout 20 bash "$root/scripts/$script" "$arg" 2>&1) || rc=$?
    [ "$rc" -eq 2 ] || fail "$script $arg: exit $rc, not 2: $out"
    [ ! -e "$went_past" ] || fail "$script $arg: went past its check to the package or cmake step"
    [[ $out == "usage: scripts/$script [SECONDS]"*"cannot use '$arg'" ]] || fail "$script $arg: no usage line naming it: $out"
    [ "$(frames_now)" = "$before" ] || fail "$script $arg: frames/ changed"
  done
  rm -f "$went_past"
  rc=0
  out=$(timeout 20 bash "$root/scripts/$script" --help 2> /dev/null) || rc=$?
  [ "$rc" -eq 0 ] && [[ $out == "usage: scripts/$script [SECONDS]"* ]] || fail "$script --help: exit $rc: $out"
  [ ! -e "$went_past" ] || fail "$script --help: went past its check to the package or cmake step"
done

# A run whose compositor wrote nothing, and one whose example failed, keep the last run's frames;
# a run with frames puts them in their place. The pkg-config line can be pasted as printed.
rc=0
out=$(STAND_IN_FRAMES=0 timeout 20 bash "$root/scripts/run-example.sh" 1 2>&1) || rc=$?
[ "$rc" -eq 0 ] && [ "$(frames_now)" = "$before" ] || fail "a run without frames: exit $rc, frames: $(frames_now): $out"
rc=0
out=$(STAND_IN_FRAMES=0 STAND_IN_STATUS=1 timeout 20 bash "$root/scripts/run-example.sh" 1 2>&1) || rc=$?
[ "$rc" -eq 1 ] && [ "$(frames_now)" = "$before" ] || fail "a failed run: exit $rc, frames: $(frames_now): $out"
hint=$(grep -o 'PKG_CONFIG_PATH=.* pkg-config' <<< "$out" | head -n 1)
(eval "${hint% pkg-config} && [ \"\$PKG_CONFIG_PATH\" = \"\$root/install/lib/pkgconfig\" ]") ||
  fail "the pkg-config line does not paste: $hint"
rc=0
out=$(STAND_IN_FRAMES=2 timeout 20 bash "$root/scripts/run-example.sh" 1 2>&1) || rc=$?
[ "$rc" -eq 0 ] && [ "$(frames_now)" = "$(printf './frame-1.png:new\n./frame-2.png:new')" ] ||
  fail "a run with frames: exit $rc, frames: $(frames_now): $out"

[ "$failures" -eq 0 ] || exit 1
echo "script arguments and frames: all checks passed"
