#!/bin/bash
# Runs one benchmark program under Wine and prints its figures:
#
#   scripts/bench.sh <x64|x86> <program.exe> [arguments...]
#
# It sets up and builds both architectures first (quick when done; a benchmark may start a peer of
# the other one) and runs the program in a Wine prefix kept for benchmarks, build/bench-wineprefix, apart from
# the tests' prefix. The prefix's Wine server and helpers are ended when the last benchmark running
# in it ends, so none is left running and nothing is made in ~/.wine.
set -uo pipefail
usage() { echo "usage: scripts/bench.sh <x64|x86> <program.exe> [arguments...]" >&2; }
[ $# -ge 2 ] || { usage; exit 1; }
arch=$1 program=$2
shift 2
case $arch in
  x64) loader=/usr/lib/wine/wine64 ;;
  x86) loader=/usr/lib/wine/wine ;;
  *) usage; exit 1 ;;
esac
[[ $program =~ ^[A-Za-z0-9_]+\.exe$ ]] || { echo "bench.sh: '$program' is not the name of a program in build/$arch/bin" >&2; exit 1; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
export VX_BUILD_DIR=$build
bash "$root/scripts/setup.sh" || { echo "set-up failed (scripts/setup.sh installs with apt-get: run as root)" >&2; exit 1; }
mkdir -p "$build"
bash "$root/scripts/build.sh" >"$build/bench-build.log" 2>&1 ||
  { tail -n 20 "$build/bench-build.log" >&2; echo "build failed (log: $build/bench-build.log)" >&2; exit 1; }
exe=$build/$arch/bin/$program
[ -f "$exe" ] || { echo "bench.sh: no $exe" >&2; exit 1; }

prefix=$build/bench-wineprefix
# Every benchmark holds the prefix shared while it runs; the one that can then hold it alone is
# the last, and ends the prefix's processes.
exec 8>"$prefix.users"
flock -s 8
bash "$root/scripts/wine-prefix.sh" "$prefix" 8>&- || exit 1
finish() {
  flock -u 8
  if flock -n -x 8; then
    bash "$root/scripts/wine-prefix.sh" "$prefix" stop 8>&-
  fi
}
trap finish EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
"$loader" "$exe" "$@" 8>&-
