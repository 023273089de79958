#!/bin/bash
# The README's run command as a test: system-run-test.sh <arch>. The run must succeed and, once it
# has ended, no process of its Wine prefix may be left running (its server, services.exe, ...).
set -u
arch=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
prefix=$build/run-wineprefix

bash "$root/scripts/run-system.sh" 2 "$arch"
status=$?

left=()
for dir in /proc/[0-9]*; do
  tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -qxF "WINEPREFIX=$prefix" || continue
  [ "${dir#/proc/}" = $$ ] && continue
  left+=("${dir#/proc/} $(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null)")
done
if [ ${#left[@]} -gt 0 ]; then
  echo "FAIL: processes of $prefix still running after the run:"
  printf '  %s\n' "${left[@]}"
  exit 1
fi
echo "no process of $prefix left running"
exit $status
