#!/usr/bin/env bash
# Sets everything up and runs the main job: installs the packages, builds the library and
# installs it under ./install. Usage: scripts/run-example.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
prefix=$root/install

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEYR_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$build"
cmake --install "$build" > /dev/null
echo "libVeyrClient installed:"
echo "  library: $(ls "$prefix"/lib*/libVeyrClient.so* | head -n 1)"
echo "  header:  $prefix/include/VeyrClient.h"
echo "  cmake:   find_package(VeyrClient) with CMAKE_PREFIX_PATH=$prefix"
echo "  pkg-config: PKG_CONFIG_PATH=$(dirname "$(ls "$prefix"/lib*/pkgconfig/veyrclient.pc)") pkg-config --libs veyrclient"
