#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the benchmarks and the fuzzers need.
# Idempotent: rerunning it installs only what is missing.
set -euo pipefail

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
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
