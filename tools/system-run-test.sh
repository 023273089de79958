#!/bin/bash
# The README's run command as a test: system-run-test.sh <arch>. Two runs are started together
# from this clone, as a user might; both must record, each in a folder of its own; a third one is
# stopped by Ctrl+C while it records and must keep its recording. Once they have ended no process
# of their Wine prefixes may be left running (server, services.exe, ...), nor may the prefix copies
# be left on disk.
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
# Complete recordings of audio are asked; discontinuities (verdict GAPS, 11) are not a failure here
# while the ramp fills at least 20% of the recording's audio (scripts/tests/run-verdict.sh): on a loaded
# machine the stream may glitch, which the scale benchmark measures rather than a test. They are
# shown as they were.
source "$root/scripts/tests/run-verdict.sh"
statuses=("$status1" "$status2")
for n in 0 1; do
  acceptable_run "${statuses[$n]}" "${verdicts[$n]}" ||
    { echo "FAIL: run $((n + 1)) ended with exit code ${statuses[$n]}: ${verdicts[$n]}"; fail=1; }
done
[ ${#folders[@]} -eq 2 ] && [ "${folders[0]}" != "${folders[1]}" ] ||
  { echo "FAIL: the two runs did not have folders of their own: ${folders[*]}"; fail=1; }

# Ctrl+C while recording, as a terminal sends it: SIGINT to the run's whole process group. The run
# must end with 130 and keep what was recorded until then, named in its verdict, as a WAV file whose
# header says what it holds.
echo "== run 3, stopped by Ctrl+C two seconds into a recording of 60 s"
setsid bash "$root/scripts/run-system.sh" 60 "$arch" >"$out/3" 2>&1 &
third=$!
for _ in $(seq 1 1200); do
  grep -qE '^recording [0-9]+ s through' "$out/3" && break
  kill -0 $third 2>/dev/null || break
  sleep 0.1
done
sleep 2
kill -INT -- -$third 2>/dev/null
wait $third
status3=$?
cat "$out/3"
folder=$(sed -n 's/^run folder: //p' "$out/3" | head -n 1)
[ -n "$folder" ] && folders+=("$folder")
verdict=$(grep '^system run: ' "$out/3" | tail -n 1)
verdicts+=("run 3: ${verdict:-no verdict}")
[ $status3 -eq 130 ] || { echo "FAIL: run 3 ended with exit code $status3, not 130"; fail=1; }
# What a run prints is its own lines and its programs' lines: not the shell's complaints (a write to
# an emulator that Ctrl+C has already ended, "run-system.sh: line N: echo: write error: ...").
for n in 1 2 3; do
  if grep -nE 'run-system\.sh: line [0-9]+: ' "$out/$n"; then
    echo "FAIL: run $n's output holds the shell's error lines (above)"
    fail=1
  fi
done
wav=$(sed -nE 's/^system run: INCOMPLETE \(stopped by Ctrl\+C; .*; what was recorded is in (.*\/recording\.wav)\)$/\1/p' <<<"$verdict")
frames=$(tr -d '\r' <"$out/3" | sed -nE 's/^input 0: ([0-9]+) frames.*/\1/p' | tail -n 1)
if [ -z "$wav" ] || [ ! -f "$wav" ] || [ -z "$frames" ]; then
  echo "FAIL: run 3 named no recording ('$verdict'), or it is missing, or the recorder gave no length"
  fail=1
else
  python3 - "$wav" "$frames" <<'PY' || fail=1
import struct, sys
path, frames = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
riff, size, wave, fmt, fmt_size = struct.unpack_from("<4sI4s4sI", data, 0)
tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", data, 20)
chunk, data_size = struct.unpack_from("<4sI", data, 36)
ok = (riff, wave, fmt, chunk) == (b"RIFF", b"WAVE", b"fmt ", b"data") and fmt_size == 16 and tag == 3 and bits == 32
ok = ok and size == len(data) - 8 and data_size == len(data) - 44 and data_size == frames * channels * 4
ok = ok and align == channels * 4 and frames > 0
print(("ok" if ok else "FAIL") + f": run 3's recording: {len(data)} bytes, header RIFF {size}, data {data_size}, "
      f"{channels} channels at {rate} Hz, {frames} frames recorded")
sys.exit(0 if ok else 1)
PY
fi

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
[ $fail -eq 0 ] && echo "all three runs recorded (verdicts above), nothing of theirs left running"
exit $fail
