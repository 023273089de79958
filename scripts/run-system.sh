#!/bin/bash
# Runs the whole system on this machine under Wine: the unit emulator with one emulated unit, the
# audio card service in console mode ("-runapp"), and a recording host that opens the ASIO driver and
# records every input channel into a WAV file for a while. Then it stops them and shows what happened.
#
#   scripts/run-system.sh [seconds] [x64|x86]        (defaults: 5 seconds, x64)
#
# It installs what it needs first (scripts/setup.sh: quick when everything is there; apt-get needs
# root). Everything runs from build/run-<arch>/ (settings files beside the programs, logs,
# recording.wav) in a Wine prefix of its own, build/run-wineprefix, whose Wine server and helper
# processes are ended when the run ends, however it ends.
set -uo pipefail
seconds=${1:-5}
arch=${2:-x64}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
case $arch in
  x64) bits=64 loader=/usr/lib/wine/wine64 ;;
  x86) bits=32 loader=/usr/lib/wine/wine ;;
  *) echo "usage: $0 [seconds] [x64|x86]" >&2; exit 1 ;;
esac
export VX_BUILD_DIR=$build
bash "$root/scripts/setup.sh" || { echo "set-up failed (scripts/setup.sh installs with apt-get: run as root)" >&2; exit 1; }
bash "$root/scripts/build.sh" "$arch" >/dev/null 2>&1 || { echo "build failed (run scripts/build.sh $arch)" >&2; exit 1; }
# A prefix of its own: the tests' prefix (build/wineprefix) may be in use, and this one is ended
# at the end of the run.
prefix=$build/run-wineprefix
emulator= service=
finish() {
  [ -n "$service" ] && kill -9 "$service" 2>/dev/null
  [ -n "$emulator" ] && kill -9 "$emulator" 2>/dev/null
  bash "$root/scripts/wine-prefix.sh" "$prefix" stop
}
trap finish EXIT
trap 'exit 130' INT TERM
trap '' PIPE                  # a write to an emulator that has ended fails instead of ending the run
bash "$root/scripts/wine-prefix.sh" "$prefix" || exit 1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

run=$build/run-$arch
rm -rf "$run" && mkdir -p "$run"
for f in vx418srv$bits.exe vx418emu$bits.exe vxasiodr$bits.dll vxrecord.exe; do
  cp "$build/$arch/bin/$f" "$run/" || exit 1
done
win() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

# One emulated unit answering discovery on every local address and sending a ramp on both channels
# (Mode 1); the service looks for it by its id. The ports are this run's own (from its process
# number), so that runs side by side on one machine do not meet: the emulator's unit at base,
# its discovery listener at base + 10, the service's unit at base + 20.
base=$((30000 + ($$ % 1000) * 32))
cat >"$run/vx418emu$bits.exe.json" <<JSON
{"AddrStr":"0.0.0.0","BasePort":$base,"BroadcastPort":$((base + 10)),"units":[{"Mode":1,"SampleFreq":48000,"Speed":1.0,"UnitId":"emulator1","UnitType":"VX207"}]}
JSON
cat >"$run/vx418srv$bits.exe.json" <<JSON
{"BasePort":$((base + 20)),"SampleFreq":48000,"ServiceAddr":"127.0.0.1","TestMode":0,"UnitBroadcastAddr":"127.255.255.255:$((base + 10))","units":[{"UnitId":"emulator1","UnitType":"VX207"}]}
JSON

cd "$run" || exit 1
mkfifo emulator.in
"$loader" "$(win "$run/vx418emu$bits.exe")" <emulator.in >emulator.log 2>&1 &
emulator=$!
exec 7>emulator.in            # the emulator runs until a line arrives here
sleep 1                       # its discovery listener first, so the service's first search finds it
if ! kill -0 "$emulator" 2>/dev/null; then
  tail -n 5 emulator.log
  echo "system run: FAILED (status 7: the emulator ended at its start; are its ports taken?)"
  exit 7
fi
"$loader" "$(win "$run/vx418srv$bits.exe")" -runapp </dev/null >service.log 2>&1 &
service=$!

echo "emulator and service started; waiting for the unit to attach..."
attached=no
for _ in $(seq 1 150); do   # a missed search is repeated after 5 s
  grep -q -- '->Connected' service.log 2>/dev/null && { attached=yes; break; }
  sleep 0.1
done
echo "unit attached: $attached"
sleep 1
echo "recording $seconds s through the ASIO driver:"
"$loader" "$(win "$run/vxrecord.exe")" "$seconds" "$(win "$run/recording.wav")" | tee recorder.log
status=${PIPESTATUS[0]}
# The emulated unit sends a ramp: inputs that stayed silent mean the audio never arrived.
[ $status -eq 0 ] && ! grep -q -E 'peak ([1-9]|0\.[0-9]*[1-9])' recorder.log && status=9

kill -INT "$service" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
kill -9 "$service" 2>/dev/null
echo >&7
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
[ $attached = yes ] || status=8
[ $status -eq 0 ] && echo "system run: OK, recording in $run/recording.wav" || echo "system run: FAILED (status $status; 8: the unit never attached, 9: only silence recorded)"
exit $status
