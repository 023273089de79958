#!/bin/bash
# Outages of the running service against a host streaming from the driver (driver_pumping_bench,
# see pumping-card.sh for the set-up): driver/tests/outage-card.sh <x64|x86> <what> [bench dir] [service dir]
#   stops    the service's process stopped (SIGSTOP) for 0.3, 0.6, 1, 1.9 and 3 s: reset requests of each
#   busy     60 s beside 2x cores in busy loops: reset requests
#   opens    20 first-init opens beside 2x cores in busy loops
#   paused   5 first-init opens, each with the service stopped for the open's first 0.8 s
#   restart  the service killed and started at 44100 Hz while the host streams at 48000 Hz
# The bench and the service come from build/<arch>/bin unless given (a build of older code gives
# before-figures).
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
arch=$1 what=$2 benchdir=${3:-$build/$1/bin} srvdir=${4:-$build/$1/bin}
case $arch in x64) bits=64 loader=/usr/lib/wine/wine64 ;; x86) bits=32 loader=/usr/lib/wine/wine ;; esac
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY
run=$build/outage-$arch; rm -rf $run; mkdir -p $run
cp $srvdir/vx418srv$bits.exe $build/$arch/bin/vx418emu$bits.exe $run/
source "$root/scripts/ports.sh"
base=$(free_ports 32)
cat >$run/vx418emu$bits.exe.json <<JSON
{"AddrStr":"0.0.0.0","BasePort":$base,"BroadcastPort":$((base + 10)),"units":[{"Mode":3,"SampleFreq":48000,"Speed":1.0,"UnitId":"emulator1","UnitType":"VX207"}]}
JSON
service_json() {
  echo "{\"BasePort\":$((base + 20)),\"SampleFreq\":$1,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,\"UnitBroadcastAddr\":\"127.255.255.255:$((base + 10))\",\"units\":[{\"UnitId\":\"emulator1\",\"UnitType\":\"VX207\"}]}"
}
service_json 48000 >$run/vx418srv$bits.exe.json
cd $run
now() { date +%s.%N | cut -c1-14; }
start_service() {
  $loader "Z:${run//\//\\}\\vx418srv$bits.exe" -runapp </dev/null >>service.log 2>&1 &
  srv=$!
}
busy=()
start_busy() { for _ in $(seq 1 $((2 * $(nproc)))); do (while :; do :; done) & busy+=($!); done; }
stop_busy() { for p in "${busy[@]}"; do kill $p 2>/dev/null; done; busy=(); }
bench() { $loader "Z:${benchdir//\//\\}\\driver_pumping_bench.exe" "$@" </dev/null; }

mkfifo emulator.in
$loader "Z:${run//\//\\}\\vx418emu$bits.exe" <emulator.in >emulator.log 2>&1 &
emu=$!
exec 7>emulator.in
sleep 1
start_service
for _ in $(seq 1 150); do grep -q -- '->Connected' service.log 2>/dev/null && break; sleep 0.1; done
sleep 1
case $what in
stops)
  bench card 45 >bench.out &
  b=$!
  for _ in $(seq 1 200); do grep -q streaming bench.out && break; sleep 0.1; done
  sleep 3
  for d in 0.3 0.6 1 1.9 3; do
    echo "stop $d s at $(now)"; kill -STOP $srv; sleep $d; kill -CONT $srv; sleep 6
  done
  wait $b
  cat bench.out ;;
busy)
  start_busy; bench card 60; stop_busy ;;
opens)
  start_busy; sleep 1; bench opens 20 | tail -1; stop_busy ;;
paused)
  for i in 1 2 3 4 5; do
    kill -STOP $srv; bench opens 1 >open.out & b=$!; sleep 0.8; kill -CONT $srv; wait $b; tail -2 open.out | head -1; sleep 1
  done ;;
restart)
  bench card 14 >bench.out &
  b=$!
  for _ in $(seq 1 200); do grep -q streaming bench.out && break; sleep 0.1; done
  sleep 3
  echo "service killed at $(now); started again at 44100 Hz"
  kill -9 $srv; sleep 0.3
  service_json 44100 >$run/vx418srv$bits.exe.json
  start_service
  wait $b
  cat bench.out ;;
esac
kill -INT $srv 2>/dev/null; sleep 1; kill -9 $srv 2>/dev/null
echo q >&7; sleep 0.5; kill -9 $emu 2>/dev/null
wait 2>/dev/null
