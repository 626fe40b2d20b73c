#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the benchmarks and the fuzzers need.
# Idempotent: rerunning it installs only what is missing.
# Usage: scripts/install-deps.sh [--aarch64]
#   --aarch64 also installs what the cross build for 64-bit Arm and its tests under emulation need
#   (cmake/aarch64-linux-gnu.cmake, scripts/test-aarch64.sh): the arm64 architecture in dpkg, the
#   cross compilers, qemu's user-mode emulator and the arm64 packages of the libraries, their
#   headers and the drivers the tests load. Host tools (protoc, glslang, Xvfb) stay the machine's.
set -euo pipefail
aarch64=0
for arg in "$@"; do
  case $arg in
    --aarch64) aarch64=1 ;;
    *) echo "usage: $0 [--aarch64]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  protobuf-compiler libprotobuf-dev
  libzmq3-dev
  libboost-dev libboost-filesystem-dev
  libpng-dev libfreetype-dev zlib1g-dev fonts-freefont-ttf fonts-dejavu-core
  libglm-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-tools vulkan-validationlayers glslang-tools spirv-tools
  libegl-dev libgl-dev libgles-dev libegl1-mesa-dev libgl1-mesa-dri
  # the GL library the library loads at run time (libOpenGL.so.0)
  libopengl0
  libx11-dev libxrandr-dev libx11-xcb-dev libxcb1-dev libxcb-randr0-dev libxtst-dev
  libdrm-dev
  xvfb xauth
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev lld
)
if [ "$aarch64" = 1 ]; then
  packages+=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user)
  for p in libprotobuf-dev libzmq3-dev libboost-dev libboost-filesystem-dev libpng-dev \
           libfreetype-dev zlib1g-dev libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers \
           libegl-dev libgl-dev libgles-dev libegl1-mesa-dev libgl1-mesa-dri libopengl0 \
           libx11-dev libxrandr-dev libx11-xcb-dev libxcb1-dev libxcb-randr0-dev libxtst-dev \
           libdrm-dev libgtest-dev libgmock-dev; do
    packages+=("$p:arm64")
  done
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ "$aarch64" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
