#!/bin/bash
# Scale benchmark: the unit emulator with N units, the audio card service configured for the same N
# units, and a recording host (vxrecord) that opens the card and records every input for a while.
# Prints one line per run and the median of the runs per N:
#
#   connect   seconds from the service's start until all N units are connected ("-" never)
#   tick      the tick's work (SyncManager.OutSyncDur): mean and max in ms over the run
#   cpu       percent of one core, during the recording, of the service, the emulator and each
#             program's own Wine server
#   errs      "Stream ERROR" lines during the recording: service / emulator
#   switches  buffer switches the host got / switches due in the recording time
#   silent    inputs the host recorded nothing but silence on
#
#   scripts/scale-bench.sh [-s seconds] [-r runs] [-a x64|x86] [-b bin-folder] [N ...]
#   (defaults: 10 s, 1 run, x64, this tree's build, N = 1 8 16 32 64; -b runs the programs of another
#   build as they are, e.g. a copy kept to compare with)
#
# The emulator runs in a Wine prefix of its own, so the two programs do not share one Wine server
# (every socket call goes through it). Both prefixes, the runs and their logs live in
# build/scale-bench/; the ports (21000.., 23000.., broadcast 25001) are apart from the tests' and
# run-system.sh's. The Wine servers of both prefixes are stopped at the end.
set -uo pipefail
seconds=10 runs=1 arch=x64 bin=
while getopts "s:r:a:b:" o; do
  case $o in
    s) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    a) arch=$OPTARG ;;
    b) bin=$(realpath -m "$OPTARG") ;;
    *) sed -n '2,19p' "$0" >&2; exit 1 ;;
  esac
done
shift $((OPTIND - 1))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 8 16 32 64)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
case $arch in
  x64) bits=64 loader=/usr/lib/wine/wine64 ;;
  x86) bits=32 loader=/usr/lib/wine/wine ;;
  *) echo "arch: x64 or x86" >&2; exit 1 ;;
esac
export VX_BUILD_DIR=$build
if [ -z "$bin" ]; then
  bash "$root/scripts/build.sh" "$arch" >/dev/null 2>&1 || { echo "build failed (run scripts/build.sh $arch)" >&2; exit 1; }
  bin=$build/$arch/bin
fi

bench=$build/scale-bench
srvPrefix=$bench/prefix-service
emuPrefix=$bench/prefix-emulator
mkdir -p "$bench"
bash "$root/scripts/wine-prefix.sh" "$srvPrefix" || exit 1
bash "$root/scripts/wine-prefix.sh" "$emuPrefix" || exit 1
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
trap 'bash "$root/scripts/wine-prefix.sh" "$srvPrefix" stop; bash "$root/scripts/wine-prefix.sh" "$emuPrefix" stop' EXIT

win() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
# The Wine server of a prefix.
server_of() {
  local p
  for p in $(pgrep wineserver 2>/dev/null); do
    tr '\0' '\n' 2>/dev/null </proc/$p/environ | grep -qxF "WINEPREFIX=$1" && { echo "$p"; return; }
  done
  echo 0
}
# User plus system clock ticks of a process so far (0 when gone).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
connected() { # units connected now, by the service's state lines
  local up down
  up=$(grep -c -- '->Connected' "$1" 2>/dev/null); down=$(grep -c -- 'Connected->' "$1" 2>/dev/null)
  echo $((${up:-0} - ${down:-0}))
}
hz=$(getconf CLK_TCK)

results=$bench/results.txt
: >"$results"
printf '%-4s %-3s %8s %13s %16s %10s %12s %7s\n' N run connect "tick mean/max" "cpu srv/emu/ws/ws" errs switches silent
for n in "${counts[@]}"; do
  for r in $(seq 1 "$runs"); do
    run=$bench/run-$arch-$n-$r
    rm -rf "$run" && mkdir -p "$run"
    for f in vx418srv$bits.exe vx418emu$bits.exe vxasiodr$bits.dll vxrecord.exe; do
      cp "$bin/$f" "$run/" || exit 1
    done
    emuUnits="" srvUnits=""
    for i in $(seq 1 "$n"); do
      emuUnits+="${emuUnits:+,}{\"Mode\":1,\"SampleFreq\":48000,\"Speed\":1.0,\"UnitId\":\"bench$i\",\"UnitType\":\"VX207\"}"
      srvUnits+="${srvUnits:+,}{\"UnitId\":\"bench$i\",\"UnitType\":\"VX207\"}"
    done
    echo "{\"AddrStr\":\"0.0.0.0\",\"BasePort\":21000,\"BroadcastPort\":25001,\"units\":[$emuUnits]}" >"$run/vx418emu$bits.exe.json"
    echo "{\"BasePort\":23000,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,\"UnitBroadcastAddr\":\"127.255.255.255:25001\",\"units\":[$srvUnits]}" >"$run/vx418srv$bits.exe.json"

    (
      cd "$run" || exit 1
      mkfifo emulator.in
      WINEPREFIX=$emuPrefix "$loader" "$(win "$run/vx418emu$bits.exe")" <emulator.in >emulator.log 2>&1 &
      emulator=$!
      exec 7>emulator.in
      sleep 1
      start=$(date +%s.%N)
      WINEPREFIX=$srvPrefix "$loader" "$(win "$run/vx418srv$bits.exe")" -runapp </dev/null >service.log 2>&1 &
      service=$!
      connect=-
      limit=$(($(date +%s) + 60))
      while [ "$(date +%s)" -lt $limit ]; do
        if [ "$(connected service.log)" -ge "$n" ]; then
          connect=$(echo "$(date +%s.%N) - $start" | bc | xargs printf "%.2f")
          break
        fi
        sleep 0.05
      done
      sleep 1
      srvWs=$(server_of "$srvPrefix") emuWs=$(server_of "$emuPrefix")
      srvLines=$(wc -l <service.log) emuLines=$(wc -l <emulator.log)
      c0=($(ticks $service) $(ticks $emulator) $(ticks $srvWs) $(ticks $emuWs)) t0=$(date +%s.%N)
      WINEPREFIX=$srvPrefix "$loader" "$(win "$run/vxrecord.exe")" "$seconds" "$(win "$run/recording.wav")" >recorder.log 2>&1
      c1=($(ticks $service) $(ticks $emulator) $(ticks $srvWs) $(ticks $emuWs)) t1=$(date +%s.%N)
      rm -f recording.wav
      srvErrs=$(tail -n +$((srvLines + 1)) service.log | grep -c 'Stream ERROR')
      emuErrs=$(tail -n +$((emuLines + 1)) emulator.log | grep -c 'Stream ERROR')
      kill -INT $service 2>/dev/null
      for _ in $(seq 1 100); do kill -0 $service 2>/dev/null || break; sleep 0.1; done
      kill -9 $service 2>/dev/null
      echo >&7
      exec 7>&-
      for _ in $(seq 1 100); do kill -0 $emulator 2>/dev/null || break; sleep 0.1; done
      kill -9 $emulator 2>/dev/null
      wait 2>/dev/null

      cpu=$(awk -v a="${c0[*]}" -v b="${c1[*]}" -v t0=$t0 -v t1=$t1 -v hz=$hz 'BEGIN {
        split(a, x, " "); split(b, y, " "); s = ""
        for (i = 1; i <= 4; ++i) s = s (i > 1 ? "/" : "") sprintf("%.0f", 100 * (y[i] - x[i]) / hz / (t1 - t0))
        print s }')
      tick=$(tr -d '\r' <service.log | awk '/STATISTICS: SyncManager.OutSyncDur:/ {
          n = $0; sub(/.* N=/, "", n); sub(/,.*/, "", n)
          e = $0; sub(/.* E=/, "", e); sub(/,.*/, "", e)
          m = $0; sub(/.* Max=/, "", m); sub(/\(.*/, "", m)
          N += n; S += n * e; if (m > M) M = m }
        END { if (N) printf "%.2f/%d", S / N, M; else print "-" }')
      switches=$(sed -n 's/^\([0-9]*\) buffer switches.*/\1/p' recorder.log)
      due=$(echo "$seconds * 48000 / 960" | bc)
      silent=$(grep -c 'peak 0\.0000' recorder.log)
      grep -q 'buffer switches' recorder.log || silent="no card ($(head -c 60 recorder.log | tr '\n' ' '))"
      printf '%-4s %-3s %8s %13s %16s %10s %12s %7s\n' "$n" "$r" "$connect" "$tick" "$cpu" "$srvErrs/$emuErrs" \
        "${switches:-0}/$due" "$silent"
      echo "$n $r $connect $tick $cpu $srvErrs/$emuErrs ${switches:-0}/$due" >>"$results"
    )
  done
  if [ "$runs" -gt 1 ]; then
    python3 - "$results" "$n" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.split()[0] == sys.argv[2]]
def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None
def num(s):
    try: return float(s)
    except ValueError: return None
conn = med([num(r[2]) for r in rows])
mean = med([num(r[3].split('/')[0]) for r in rows])
mx = med([num(r[3].split('/')[1]) if '/' in r[3] else None for r in rows])
cpu = [med([num(r[4].split('/')[i]) for r in rows]) for i in range(4)]
errs = [med([num(r[5].split('/')[i]) for r in rows]) for i in range(2)]
sw = med([num(r[6].split('/')[0]) for r in rows])
f = lambda v, p='%.2f': '-' if v is None else p % v
print('%-4s %-3s %8s %13s %16s %10s %12s' % (sys.argv[2], 'med', f(conn), f(mean) + '/' + f(mx, '%.0f'),
      '/'.join(f(c, '%.0f') for c in cpu), '/'.join(f(e, '%.0f') for e in errs),
      f(sw, '%.0f') + '/' + rows[0][6].split('/')[1]))
PY
  fi
done
