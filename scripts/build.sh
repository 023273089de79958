#!/bin/bash
# Configures and builds both architectures: scripts/build.sh [x64] [x86]
# The build tree is $VX_BUILD_DIR (default: build/ in the source tree), one folder per architecture.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x64 x86)
for arch in "${archs[@]}"; do
  if [ ! -f "$build/$arch/build.ninja" ]; then
    cmake -S "$root" -B "$build/$arch" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DVX_WINEPREFIX="$build/wineprefix"
  fi
  cmake --build "$build/$arch"
done
