#!/bin/bash
# Builds both architectures and runs every test of both under Wine.
# Extra arguments go to ctest (for example -R json to run a subset).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
export VX_BUILD_DIR=$build
bash "$root/scripts/build.sh" || exit 1
bash "$root/scripts/wine-prefix.sh" "$build/wineprefix" || exit 1
status=0
for arch in x64 x86; do
  echo "== tests, $arch =="
  ctest --test-dir "$build/$arch" -j "$(nproc)" --output-on-failure "$@" || status=1
done
bash "$root/scripts/wine-prefix.sh" "$build/wineprefix" stop
exit $status
