#!/bin/bash
# The driver's periods against the running service and a time-coded emulated unit (Mode 3: each
# block's send time in its amplitude): driver/tests/pumping-card.sh <x64|x86> [seconds] [bench dir]
# Runs the emulator and the service of build/<arch>/bin in the tests' Wine prefix (build/wineprefix,
# started by scripts/wine-prefix.sh), then driver_pumping_bench in its card mode (from the bench
# dir, build/<arch>/bin by default, e.g. a build of older code for before-figures).
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
arch=$1 seconds=${2:-10} benchdir=${3:-$build/$1/bin}
case $arch in x64) bits=64 loader=/usr/lib/wine/wine64 ;; x86) bits=32 loader=/usr/lib/wine/wine ;; esac
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY
run=$build/card-$arch; rm -rf $run; mkdir -p $run
for f in vx418srv$bits.exe vx418emu$bits.exe; do cp $build/$arch/bin/$f $run/; done
source "$root/scripts/ports.sh"
base=$(free_ports 32)
cat >$run/vx418emu$bits.exe.json <<JSON
{"AddrStr":"0.0.0.0","BasePort":$base,"BroadcastPort":$((base + 10)),"units":[{"Mode":3,"SampleFreq":48000,"Speed":1.0,"UnitId":"emulator1","UnitType":"VX207"}]}
JSON
cat >$run/vx418srv$bits.exe.json <<JSON
{"BasePort":$((base + 20)),"SampleFreq":48000,"ServiceAddr":"127.0.0.1","TestMode":0,"UnitBroadcastAddr":"127.255.255.255:$((base + 10))","units":[{"UnitId":"emulator1","UnitType":"VX207"}]}
JSON
cd $run
mkfifo emulator.in
$loader "Z:${run//\//\\}\\vx418emu$bits.exe" <emulator.in >emulator.log 2>&1 &
emu=$!
exec 7>emulator.in
sleep 1
$loader "Z:${run//\//\\}\\vx418srv$bits.exe" -runapp </dev/null >service.log 2>&1 &
srv=$!
for _ in $(seq 1 150); do grep -q -- '->Connected' service.log 2>/dev/null && break; sleep 0.1; done
sleep 1
$loader "Z:${benchdir//\//\\}\\driver_pumping_bench.exe" card $seconds </dev/null
kill -INT $srv 2>/dev/null; sleep 1; kill -9 $srv 2>/dev/null
echo q >&7; sleep 0.5; kill -9 $emu 2>/dev/null
wait 2>/dev/null
