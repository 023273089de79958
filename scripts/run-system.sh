#!/bin/bash
# Runs the whole system on this machine under Wine: the unit emulator with one emulated unit, the
# audio card service in console mode ("-runapp"), and a recording host that opens the ASIO driver and
# records every input channel into a WAV file. Then it stops them and says what was recorded.
#
#   scripts/run-system.sh [seconds] [x64|x86]        (defaults: 5 seconds, x64; seconds 1-3600)
#
# It installs what it needs first (scripts/setup.sh: quick when everything is there; apt-get needs
# root) and builds the architecture. Each run has a folder of its own, build/runs/<arch>-<n>/
# (the programs with their settings files, the logs, recording.wav), and a Wine prefix of its own
# inside it, a copy of the build folder's prefix template (scripts/wine-prefix.sh: the files no run
# changes are shared with the template, so a copy takes a few MB); the prefix is ended and removed
# when the run ends, however it ends. So runs side by side do not meet, nor do they meet the tests.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: scripts/run-system.sh [seconds] [x64|x86]
  seconds   how long to record, a whole number from 1 to 3600 (default 5)
  x64|x86   which build of the programs to run (default x64)
Runs the unit emulator, the audio card service and a recording host under Wine, records through
the ASIO driver into build/runs/<arch>-<n>/recording.wav and says what was recorded. Ctrl+C while
it records ends the recording early and keeps what was recorded.
EOF
}

# The arguments first: nothing is installed, built or started for a command line that is wrong.
seconds=5 arch= n=0
for a in "$@"; do
  n=$((n + 1))
  case $a in
    -h|--help) usage; exit 0 ;;
    x64|x86)
      # One run is one architecture: a second one is a mistake, not a choice that the last wins.
      [ -z "$arch" ] || { echo "run-system.sh: one architecture, x64 or x86, not both ('$arch' and '$a')" >&2; usage >&2; exit 1; }
      arch=$a ;;
    *)
      if [[ $a =~ ^[0-9]+$ ]] && [ $n -eq 1 ] && [ ${#a} -le 4 ] && [ "$a" -ge 1 ] && [ "$a" -le 3600 ]; then
        seconds=$((10#$a))
      else
        echo "run-system.sh: '$a' is neither a number of seconds from 1 to 3600 (first) nor x64 or x86" >&2
        usage >&2
        exit 1
      fi ;;
  esac
done
[ $# -le 2 ] || { echo "run-system.sh: at most two arguments" >&2; usage >&2; exit 1; }
arch=${arch:-x64}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
case $arch in
  x64) bits=64 loader=/usr/lib/wine/wine64 ;;
  x86) bits=32 loader=/usr/lib/wine/wine ;;
esac
export VX_BUILD_DIR=$build

bash "$root/scripts/setup.sh" || { echo "set-up failed (scripts/setup.sh installs with apt-get: run as root)" >&2; exit 1; }

# One build at a time in one build tree: a second run waits for the first one's build.
mkdir -p "$build/runs"
echo "building $arch (the first build takes a few minutes; log: $build/runs/build-$arch.log)"
(
  flock 8
  bash "$root/scripts/build.sh" "$arch" 2>&1 | tee "$build/runs/build-$arch.log" |
    while read -r step _; do
      # "[n/N] ..." per finished step; one line per tenth of the way.
      [[ $step =~ ^\[([0-9]+)/([0-9]+)\]$ ]] || continue
      tenth=$((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))
      [ "$tenth" != "${shown:-}" ] && { shown=$tenth; echo "  built ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps"; }
    done
  exit "${PIPESTATUS[0]}"
) 8>"$build/runs/build-$arch.lock" ||
  { tail -n 20 "$build/runs/build-$arch.log" >&2; echo "build failed (whole log: $build/runs/build-$arch.log)" >&2; exit 1; }

# This run's folder: the first free number, taken by mkdir, which only one run can win.
for ((i = 1; ; i++)); do
  run=$build/runs/$arch-$i
  mkdir "$run" 2>/dev/null && break
  [ $i -lt 10000 ] || { echo "no free run folder under $build/runs" >&2; exit 1; }
done
prefix=$run/wineprefix
emulator= service=
finish() {
  [ -n "$service" ] && kill -9 "$service" 2>/dev/null
  [ -n "$emulator" ] && kill -9 "$emulator" 2>/dev/null
  # The prefix is this run's own copy (in the folder it made): ended, then removed.
  bash "$root/scripts/wine-prefix.sh" "$prefix" stop
  rm -rf "$prefix"
}
trap finish EXIT
# Ctrl+C (or a TERM) while recording ends the recording, which the recorder then checks and writes:
# the run goes on to stop the programs and give its verdict on what was recorded (a long run is the
# user's work). At any other time it ends the run at once.
recording=no interrupted=no
on_signal() { [ $recording = yes ] && interrupted=yes || exit 130; }
trap on_signal INT TERM
trap '' PIPE                  # a write to an emulator that has ended fails instead of ending the run

# On Windows the service, the emulator and the host run their audio threads at a raised priority;
# Wine passes thread priorities on to nothing, so the run raises its own where the kernel lets it
# (root). On a busy machine a starved tick is a silent half in the recording.
renice -n -10 -p $$ >/dev/null 2>&1 || true
bash "$root/scripts/wine-prefix.sh" "$prefix" || exit 1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

for f in vx418srv$bits.exe vx418emu$bits.exe vxasiodr$bits.dll vxrecord.exe; do
  cp "$build/$arch/bin/$f" "$run/" || exit 1
done
win() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

# A block of 32 free UDP ports: the emulator's unit at base, its discovery listener at base + 10,
# the service's unit at base + 20.
source "$root/scripts/ports.sh"
base=$(free_ports 32)

# One emulated unit answering discovery on every local address and sending a ramp on both channels
# (Mode 1); the service looks for it by its id.
cat >"$run/vx418emu$bits.exe.json" <<JSON
{"AddrStr":"0.0.0.0","BasePort":$base,"BroadcastPort":$((base + 10)),"units":[{"Mode":1,"SampleFreq":48000,"Speed":1.0,"UnitId":"emulator1","UnitType":"VX207"}]}
JSON
cat >"$run/vx418srv$bits.exe.json" <<JSON
{"BasePort":$((base + 20)),"SampleFreq":48000,"ServiceAddr":"127.0.0.1","TestMode":0,"UnitBroadcastAddr":"127.255.255.255:$((base + 10))","units":[{"UnitId":"emulator1","UnitType":"VX207"}]}
JSON

cd "$run" || exit 1
echo "run folder: $run"
mkfifo emulator.in
"$loader" "$(win "$run/vx418emu$bits.exe")" <emulator.in >emulator.log 2>&1 &
emulator=$!
exec 7>emulator.in            # the emulator runs until a line arrives here
sleep 1                       # its discovery listener first, so the service's first search finds it
if ! kill -0 "$emulator" 2>/dev/null; then
  tail -n 5 emulator.log
  echo "system run: FAILED (status 7: the emulator ended at its start; see $run/emulator.log)"
  exit 7
fi
"$loader" "$(win "$run/vx418srv$bits.exe")" -runapp </dev/null >service.log 2>&1 &
service=$!

echo "emulator and service started; waiting for the unit to attach..."
attached=no
for _ in $(seq 1 150); do   # a missed search is repeated after 5 s
  grep -q -- '->Connected' service.log 2>/dev/null && { attached=yes; break; }
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$service" 2>/dev/null; then
  wait "$service"
  code=$?
  service=
  tail -n 5 service.log
  echo "system run: FAILED (status 6: the service ended at its start with exit code $code; see $run/service.log)"
  exit 6
fi
echo "unit attached: $attached"
status=0
if [ $attached = yes ]; then
  sleep 1
  echo "recording $seconds s through the ASIO driver (Ctrl+C ends it early and keeps what was recorded):"
  recording=yes
  # tee -i: Ctrl+C reaches the whole foreground group, and the recorder's last lines must still
  # reach the log.
  "$loader" "$(win "$run/vxrecord.exe")" --whole "$seconds" "$(win "$run/recording.wav")" | tee -i recorder.log
  status=${PIPESTATUS[0]}
  recording=no
  # The shell runs no trap for a Ctrl+C that the recorder took and ended on by itself: it says so.
  grep -q '^stopped by Ctrl+C' recorder.log && interrupted=yes
fi

kill -INT "$service" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
kill -9 "$service" 2>/dev/null
echo >&7 2>/dev/null          # Ctrl+C reaches the emulator too: it may have ended already
exec 7>&-
for _ in $(seq 1 50); do kill -0 "$emulator" 2>/dev/null || break; sleep 0.1; done
kill -9 "$emulator" 2>/dev/null
wait 2>/dev/null
service= emulator=            # reaped: their numbers are no longer ours

echo
echo "== service (last lines of $run/service.log)"
tail -n 15 service.log
echo "== emulator (last lines of $run/emulator.log)"
tail -n 15 emulator.log
echo

# The verdict: what was recorded against what was asked. Complete means the whole length, every
# sample the emulated unit's ramp once the audio has begun (the recorder lists each discontinuity),
# no block that the service's receive windows skipped or played twice (each such place is a
# "Stream ERROR" line of its units; the ramp repeats with every block, so only the service can say),
# no half that the driver passed over on its way to the host (the host's sample position jumps),
# and no reset request. A recording without the ramp, or whose audio began later than a start takes,
# is no recording of the unit at all.
#
# The start's silence: the driver hands the host only halves that the service began after the
# host's start, and the unit streams already, so the first half carries audio: 0-8 ms of silence
# measured at loads of 13-50 on 8 cores, also with 16 busy loops. A glitch right at the start adds
# what a glitch costs (up to 170 ms seen at a load of 50); half a second is beyond both.
startLimitMs=500
summary=$(grep -E '^recorded [0-9.]+ s of [0-9.]+ s asked' recorder.log 2>/dev/null | tail -n 1 | tr -d '\r')
if [ $attached != yes ]; then
  echo "system run: FAILED (status 8: the unit never attached; see $run/service.log)"
  exit 8
fi
if [ -z "$summary" ]; then
  [ $status -eq 0 ] && status=9
  echo "system run: FAILED (status $status: the recording host recorded nothing; see $run/recorder.log)"
  exit $status
fi
read -r got asked gaps gapFrames resets < <(echo "$summary" |
  sed -E 's/^recorded ([0-9.]+) s of ([0-9.]+) s asked, ([0-9]+) reset requests; .*ramp: ([0-9]+) discontinuities \(([0-9]+) frames\).*/\1 \2 \4 \5 \3/')
if ! [[ "$gaps $gapFrames $resets" =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]]; then
  echo "system run: FAILED (status 9: the recording host's summary is not understood: $summary)"
  exit 9
fi
began=$(echo "$summary" | sed -nE 's/.*the audio began after ([0-9]+) ms.*/\1/p')
# The frames of the shortest input (the check's length) and the moments between which the service
# took every block of the recording, in its log's clock.
frames=$(tr -d '\r' <recorder.log | sed -nE 's/^input [0-9]+: ([0-9]+) frames.*/\1/p' | sort -n | head -n 1)
rate=$(tr -d '\r' <recorder.log | sed -nE 's/.* frames per half, ([0-9]+) Hz$/\1/p' | head -n 1)
source "$root/scripts/log-window.sh"
{ read -r from; read -r toTime; } < <(recording_window recorder.log)
errors=0
[ -n "${toTime:-}" ] && errors=$(log_window service.log "$from" "$toTime" | grep -c ' Stream ERROR')
# Halves that the driver passed over between the service and the host (its sample position says so).
read -r skipped jumps < <(tr -d '\r' <recorder.log |
  sed -nE 's/^([0-9]+) halves passed over by the driver \(([0-9]+) sample position jumps\)$/\1 \2/p' | tail -n 1)
half=$(tr -d '\r' <recorder.log | sed -nE 's/.*, ([0-9]+) frames per half, [0-9]+ Hz$/\1/p' | head -n 1)
figures="recorded $got s of $asked s asked, $gaps discontinuities ($gapFrames frames), $errors stream errors, ${skipped:-?} halves passed over, $resets reset requests"
# The share of the audio that is the ramp, each stream error counted as one block at least.
share=$(awk -v f="${frames:-0}" -v r="${rate:-0}" -v b="${began:-0}" -v g="$gapFrames" -v e="$errors" \
  -v s="${skipped:-0}" -v h="${half:-0}" 'BEGIN {
  audio = f - b * r / 1000; lost = g + 192 * e + s * h
  printf "%.1f", (audio > 0 && lost < audio) ? 100 * (audio - lost) / audio : 0 }')
if [ $interrupted = yes ]; then
  echo "system run: INCOMPLETE (stopped by Ctrl+C; $figures; what was recorded is in $run/recording.wav)"
  exit 130
fi
if [ $status -ne 0 ]; then
  echo "system run: FAILED (status $status: the recording host failed; $figures)"
  exit $status
fi
if [ -z "$began" ]; then
  echo "system run: FAILED (status 12: no audio of the unit, not one sample of its ramp; $figures; in $run/recording.wav)"
  exit 12
fi
if [ "$began" -gt $startLimitMs ]; then
  echo "system run: FAILED (status 12: the audio began after $began ms, later than a start takes ($startLimitMs ms); $figures; in $run/recording.wav)"
  exit 12
fi
if [ -z "${toTime:-}" ] || [ -z "$frames" ] || [ -z "$rate" ] || [ -z "${jumps:-}" ] || [ -z "$half" ]; then
  echo "system run: FAILED (status 9: the recording host's lines are not understood; see $run/recorder.log)"
  exit 9
fi
if awk -v g="$got" -v a="$asked" 'BEGIN { exit !(g + 0 < a + 0) }'; then
  echo "system run: INCOMPLETE ($figures; in $run/recording.wav)"
  exit 10
fi
if [ "$gaps" -ne 0 ] || [ "$errors" -ne 0 ] || [ "$jumps" -ne 0 ] || [ "$resets" -ne 0 ]; then
  echo "system run: GAPS ($figures; the ramp whole in $share% of the audio; in $run/recording.wav)"
  exit 11
fi
echo "system run: OK ($figures; in $run/recording.wav)"
exit 0
