#!/usr/bin/env bash
# The link proof fails, naming each, when the library hides one declaration of each kind the
# installed headers make. Relinks a copy of the library from the built objects, with a copy of
# its version script that makes the names below local, and hands it to the proof in place of
# the installed library.
# Usage: check-link-proof-refuses.sh PROOF BUILD_DIR VERSION-SCRIPT [SANITIZER-LINK-FLAGS]
# ($CXX as the proof takes it)
set -euo pipefail
proof=$1 build=$2 script=$3 sanitize=${4:-}
work=$(mktemp -d /tmp/veyr-link-proof-refuses-XXXXXX)
trap 'rm -rf "$work"' EXIT

# One of each kind: symbol, then the line the proof prints for it.
hidden=(
  _ZN4Veyr15ensureDirectoryERKN5boost10filesystem4pathE
  "function: Veyr::ensureDirectory(boost::filesystem::path const&)"
  _Z12analyticsDirB5cxx11b
  "function: analyticsDir[abi:cxx11](bool)"
  _ZN4Veyr11SimpleTimerD1Ev
  "member: Veyr::SimpleTimer::~SimpleTimer()"
  _ZN4Veyr7Details14getConfigValueIbEET_PKcPFS2_vEPNS0_11KeyReadMemoE
  "specialization: bool Veyr::Details::getConfigValue<bool>(char const*, bool (*)(), Veyr::Details::KeyReadMemo*)"
  _ZN4Veyr18g_vkGetMemoryFdKHRE
  "variable: Veyr::g_vkGetMemoryFdKHR"
  _ZN4Veyr11Backend_OGL30platformGetSharedRenderTextureERNS_9GlContextENS_15RenderTextureIdENS_19SharedTextureAccessERKNS_19RenderTargetOptionsE
  "pure virtual: Veyr::Backend_OGL::platformGetSharedRenderTexture(Veyr::GlContext&, Veyr::RenderTextureId, Veyr::SharedTextureAccess, Veyr::RenderTargetOptions const&)"
  _ZTIN4Veyr13VulkanBackendE
  "typeinfo: typeinfo for Veyr::VulkanBackend"
)
# A thunk of a class with two polymorphic bases, which a class derived from it names: its symbol
# holds the offset of the second base, read from the library.
thunk=$(nm -D --defined-only "$build"/src/libVeyrClient.so | awk '{ sub(/@.*/, "", $NF); print $NF }' |
  grep -xE '_ZThn[0-9]+_NK4Veyr19VulkanRenderTexture10renderPassEv' || true)
[ -n "$thunk" ] || { echo "the library exports no thunk of Veyr::VulkanRenderTexture::renderPass() const"; exit 1; }
hidden+=("$thunk" "thunk: non-virtual thunk to Veyr::VulkanRenderTexture::renderPass() const")
symbols=()
for ((i = 0; i < ${#hidden[@]}; i += 2)); do symbols+=("${hidden[i]}"); done

# The version script with each name local: an exact name outranks the patterns that export it,
# and one the script lists by name leaves the global list.
awk -v names="${symbols[*]}" '
  BEGIN { n = split(names, list, " "); for (i = 1; i <= n; i++) hide[list[i]] = 1 }
  { line = $0; sub(/^[ \t]+/, "", line); sub(/;$/, "", line) }
  line in hide { next }
  /^[ \t]*local:/ { print; for (i = 1; i <= n; i++) print "    " list[i] ";"; next }
  { print }' "$script" > "$work/hiding.map"

link=$(ninja -C "$build" -t commands VeyrClient | grep -F -- "--version-script=$script" | tail -n 1)
[ -n "$link" ] || { echo "no link of the library with $script in $build"; exit 1; }
link=${link//--version-script=$script/--version-script=$work/hiding.map}
link=$(sed -E "s# -o [^ ]*libVeyrClient\.so[^ ]*# -o $work/libVeyrClient.so#" <<< "$link")
(cd "$build" && eval "$link") || { echo "the library does not relink"; exit 1; }
# Read from saved tables: grep -q stopping early would fail nm's pipe under pipefail.
copy=$(nm -D --defined-only "$work/libVeyrClient.so" | awk '{ sub(/@.*/, "", $NF); print $NF }')
original=$(nm -D --defined-only "$build"/src/libVeyrClient.so | awk '{ sub(/@.*/, "", $NF); print $NF }')
for symbol in "${symbols[@]}"; do
  if grep -qxF "$symbol" <<< "$copy"; then echo "the copy still exports $symbol"; exit 1; fi
  grep -qxF "$symbol" <<< "$original" ||
    { echo "the library does not export $symbol: this check hides one it no longer has"; exit 1; }
done

status=0
if out=$("$proof" --library "$work/libVeyrClient.so" "$build" "$sanitize" 2>&1); then
  echo "the proof passed against a library hiding ${symbols[*]}"; status=1
else
  for ((i = 1; i < ${#hidden[@]}; i += 2)); do
    grep -qxF "  ${hidden[i]}" <<< "$out" || { echo "not named: ${hidden[i]}"; status=1; }
  done
  [ "$status" -eq 0 ] || echo "$out"
fi
[ "$status" -eq 0 ] && echo "each of the $((${#hidden[@]} / 2)) hidden declarations named"
exit $status
