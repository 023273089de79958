#!/bin/bash
# Makes what a user copies to a Windows PC: scripts/package.sh [--no-build] [out-folder]
#
# <out-folder> (build/package by default) gets vx418/ and, where zip is installed, vx418.zip of it:
# both architectures' programs (service, driver, emulator, recorder) in x64\ and x86\, the guides
# (docs/install.md, settings.md, running.md) and the example settings files in examples\. It sets up
# and builds both architectures first, unless --no-build (then it packs what the build folder holds).
set -uo pipefail
usage() { echo "usage: scripts/package.sh [--no-build] [out-folder]" >&2; }
build_first=yes out=
for a in "$@"; do
  case $a in
    -h|--help) usage; exit 0 ;;
    --no-build) build_first=no ;;
    -*) usage; exit 1 ;;
    *) [ -z "$out" ] || { usage; exit 1; }; out=$a ;;
  esac
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
out=$(realpath -m "${out:-$build/package}")
export VX_BUILD_DIR=$build

# Only an earlier package is replaced: a folder with anything else in it is left as it is.
if [ -e "$out" ]; then
  extra=$(ls -A "$out" 2>/dev/null | grep -vxE 'vx418|vx418\.zip')
  if [ ! -d "$out" ] || [ -n "$extra" ] || { [ -e "$out/vx418" ] && [ ! -f "$out/vx418/install.md" ]; }; then
    echo "package.sh: $out holds other things than a package; it is left as it is." >&2
    exit 1
  fi
fi

if [ $build_first = yes ]; then
  bash "$root/scripts/setup.sh" || { echo "set-up failed (scripts/setup.sh installs with apt-get: run as root)" >&2; exit 1; }
  mkdir -p "$build"
  echo "building x64 and x86 (log: $build/package-build.log)"
  bash "$root/scripts/build.sh" >"$build/package-build.log" 2>&1 ||
    { tail -n 20 "$build/package-build.log" >&2; echo "build failed (log: $build/package-build.log)" >&2; exit 1; }
fi

files=(x64/vx418srv64.exe x64/vxasiodr64.dll x64/vx418emu64.exe x64/vxrecord.exe
       x86/vx418srv32.exe x86/vxasiodr32.dll x86/vx418emu32.exe x86/vxrecord.exe)
for f in "${files[@]}"; do
  [ -f "$build/${f%%/*}/bin/${f#*/}" ] || { echo "package.sh: $build/${f%%/*}/bin/${f#*/} is missing (build both architectures)" >&2; exit 1; }
done

mkdir -p "$out" || exit 1
pkg=$out/vx418
rm -rf "$pkg" "$out/vx418.zip"
mkdir -p "$pkg/x64" "$pkg/x86" "$pkg/examples" || exit 1
for f in "${files[@]}"; do
  cp "$build/${f%%/*}/bin/${f#*/}" "$pkg/$f" || exit 1
done
cp "$root/docs/install.md" "$root/docs/settings.md" "$root/docs/running.md" "$pkg/" || exit 1
cp "$root"/docs/examples/*.json "$pkg/examples/" || exit 1
# Windows' own editors and prompts expect CR LF.
for f in "$pkg"/*.md "$pkg"/examples/*.json; do
  sed -i 's/\r\?$/\r/' "$f"
done
if command -v zip >/dev/null; then
  (cd "$out" && zip -qr vx418.zip vx418) || { echo "package.sh: zip failed" >&2; exit 1; }
  echo "package: $pkg and $out/vx418.zip"
else
  echo "package: $pkg (no zip: install zip for $out/vx418.zip)"
fi
