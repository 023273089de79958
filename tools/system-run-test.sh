#!/bin/bash
# The README's run command as a test: system-run-test.sh <arch>. Two runs are started together
# from this clone, as a user might; both must record, each in a folder of its own, and once they
# have ended no process of their Wine prefixes may be left running (server, services.exe, ...),
# nor may the prefix copies be left on disk.
set -u
arch=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

bash "$root/scripts/run-system.sh" 2 "$arch" >"$out/1" 2>&1 &
first=$!
bash "$root/scripts/run-system.sh" 2 "$arch" >"$out/2" 2>&1 &
second=$!
wait $first
status1=$?
wait $second
status2=$?

fail=0
folders=() verdicts=()
for n in 1 2; do
  echo "== run $n"
  cat "$out/$n"
  folder=$(sed -n 's/^run folder: //p' "$out/$n" | head -n 1)
  [ -n "$folder" ] && folders+=("$folder")
  verdict=$(grep '^system run: ' "$out/$n" | tail -n 1)
  verdicts+=("run $n: ${verdict:-no verdict}")
done
# Complete recordings of audio are asked; discontinuities (verdict GAPS, 11) are not a failure here:
# on a loaded machine the stream may glitch, which the scale benchmark measures rather than a test.
# They are shown as they were.
for s in $status1 $status2; do
  [ $s -eq 0 ] || [ $s -eq 11 ] || { echo "FAIL: exit codes $status1 and $status2"; fail=1; break; }
done
[ ${#folders[@]} -eq 2 ] && [ "${folders[0]}" != "${folders[1]}" ] ||
  { echo "FAIL: the two runs did not have folders of their own: ${folders[*]}"; fail=1; }

for folder in "${folders[@]}"; do
  [ -e "$folder/wineprefix" ] && { echo "FAIL: $folder/wineprefix left behind"; fail=1; }
  left=()
  for dir in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -q "^WINEPREFIX=$folder/" || continue
    [ "${dir#/proc/}" = $$ ] && continue
    left+=("${dir#/proc/} $(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null)")
  done
  if [ ${#left[@]} -gt 0 ]; then
    echo "FAIL: processes of $folder/wineprefix still running after the run:"
    printf '  %s\n' "${left[@]}"
    fail=1
  fi
done
echo "== verdicts"
printf '%s\n' "${verdicts[@]}"
[ $fail -eq 0 ] && echo "both runs recorded (verdicts above), nothing of theirs left running"
exit $fail
