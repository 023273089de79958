#!/bin/bash
# Measures, from outside, whether the input latency that the driver reports is the age of the audio
# a host gets: the unit emulator with one or more units sending their time-coded signal (Mode 3),
# the audio card service ("-runapp") and the probe host vxlatency, which prints per second the
# reported latency against the measured age of its buffers' first frames. Events made at given
# times during the recording show how the figures follow a held-up service or unit.
#
#   scripts/latency-probe.sh [-s seconds] [-a host-arch] [-v service-arch] [-u units] [-l loops]
#                            [-e time:event]... [--raw] [--no-build]
#
#   -s seconds   how long the probe records (default 20, 2-3600)
#   -a x64|x86   the probe host's architecture and so the driver's (default x64)
#   -v x64|x86   the service's and the emulator's architecture (default: the host's); the driver of
#                either bitness talks to the service of either bitness through shared memory
#   -u units     emulated units, each sending the time code on both channels (default 1)
#   -l loops     busy loops (one shell each) running beside it for the whole run (default 0)
#   -e time:event, time in seconds (decimals allowed) after the probe's start:
#                sstall:MS   the service's process stopped for MS ms (SIGSTOP, then SIGCONT)
#                ustall:MS   the emulator's process stopped for MS ms: every unit held up
#                ostall:MS   one unit held up alone for MS ms: with this event the last unit runs in
#                            an emulator process of its own (at least 2 units)
#                urestart    the emulator ended and started again with the same settings: its
#                            units begin their streams anew (sequence numbers start over)
#   --raw        keep what the probe got on its first input, with the callbacks' times, in raw.bin
#   --no-build   run the programs as built, without building first
#
# It prints the probe's lines with the events marked beside the seconds they touch, the service's
# lines on placement and stream errors and the driver's on its record delay, each at its time in
# seconds since the probe's start, the halves off at their callbacks (a half whose first frame, in
# any unit, lies more than one block, 192 samples, from the input latency the driver gave inside
# that half's callback; silence in the audio's place is not off) and where they belong in the
# stream (their sample position on the line of the earliest callbacks around them: the audio in its
# place whenever its callback came; late callbacks are counted apart), and a verdict on every half
# where it belongs, the events' halves included, and on the figure reported right after the
# start (the one the stream keeps), which the first measured half must hold. The last line is "latency probe: TRUE" (exit status 0) or "latency probe: OFF" with the
# figures (exit status 10); the per-second lines are a summary, the halves are in halves.txt;
# a run that could not measure ends with "latency probe: FAILED" (exit status 2-9). Each run has
# a folder of its own, build/latency-runs/<host>-<service>-<n>/ (programs, settings, logs,
# events.txt), with two Wine prefixes of its own (the emulator's apart, so that the programs do not
# share a Wine server), ended and removed when the run ends. The programs start once both Wine
# servers have written their registries (about 30 s after their start), as in scale-bench.sh.
set -uo pipefail

# The whole header above, its verdicts and exit statuses included.
usage() { echo "usage:"; sed -n '8,/^set -uo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

seconds=20 hostArch=x64 srvArch= units=1 loops=0 build_first=1 raw=
events=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    -s|-a|-v|-u|-l|-e)
      [ $# -ge 2 ] || { echo "latency-probe.sh: $1 needs a value" >&2; usage >&2; exit 1; }
      case $1 in
        -s) seconds=$2 ;; -a) hostArch=$2 ;; -v) srvArch=$2 ;; -u) units=$2 ;; -l) loops=$2 ;;
        -e) events+=("$2") ;;
      esac
      shift 2 ;;
    --no-build) build_first=0; shift ;;
    --raw) raw=1; shift ;;
    *) echo "latency-probe.sh: unknown argument '$1'" >&2; usage >&2; exit 1 ;;
  esac
done
srvArch=${srvArch:-$hostArch}
bad() { echo "latency-probe.sh: $1" >&2; usage >&2; exit 1; }
[[ $seconds =~ ^[0-9]{1,4}$ ]] && [ "$seconds" -ge 2 ] && [ "$seconds" -le 3600 ] || bad "seconds: a whole number from 2 to 3600"
[[ $units =~ ^[0-9]{1,3}$ ]] && [ "$units" -ge 1 ] && [ "$units" -le 64 ] || bad "units: 1 to 64"
[[ $loops =~ ^[0-9]{1,3}$ ]] && [ "$loops" -le 64 ] || bad "loops: 0 to 64"
for a in "$hostArch" "$srvArch"; do [[ $a =~ ^(x64|x86)$ ]] || bad "architecture '$a': x64 or x86"; done
# Each event as "time kind ms", sorted by time.
evlist=()
for e in "${events[@]}"; do
  if [[ $e =~ ^([0-9]+(\.[0-9]+)?):(sstall|ustall|ostall):([0-9]+)$ ]]; then
    evlist+=("${BASH_REMATCH[1]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}")
  elif [[ $e =~ ^([0-9]+(\.[0-9]+)?):urestart$ ]]; then
    evlist+=("${BASH_REMATCH[1]} urestart 0")
  else
    bad "event '$e': time:sstall:MS, time:ustall:MS, time:ostall:MS or time:urestart"
  fi
  awk -v t="${BASH_REMATCH[1]}" -v s="$seconds" 'BEGIN { exit !(t + 0 < s + 0) }' || bad "event '$e' after the recording's end"
done
mapfile -t evlist < <(printf '%s\n' "${evlist[@]}" | grep . | sort -g -k1,1)
# One unit held up alone: it runs in an emulator of its own.
solo=
if printf '%s\n' "${evlist[@]}" | grep -q ' ostall '; then
  [ "$units" -ge 2 ] || bad "ostall needs at least 2 units"
  solo=1
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
export VX_BUILD_DIR=$build
bits() { [ "$1" = x64 ] && echo 64 || echo 32; }
loader() { [ "$1" = x64 ] && echo /usr/lib/wine/wine64 || echo /usr/lib/wine/wine; }
hostBits=$(bits "$hostArch") srvBits=$(bits "$srvArch")
hostLoader=$(loader "$hostArch") srvLoader=$(loader "$srvArch")

bash "$root/scripts/setup.sh" >/dev/null || { echo "set-up failed (scripts/setup.sh)" >&2; exit 2; }
mkdir -p "$build/runs" "$build/latency-runs"
if [ $build_first = 1 ]; then
  for arch in $(printf '%s\n' "$hostArch" "$srvArch" | sort -u); do
    echo "building $arch (log: $build/runs/build-$arch.log)"
    # The same lock as scripts/run-system.sh: one build at a time in one tree.
    (flock 8; bash "$root/scripts/build.sh" "$arch" >"$build/runs/build-$arch.log" 2>&1) 8>"$build/runs/build-$arch.lock" ||
      { tail -n 20 "$build/runs/build-$arch.log" >&2; echo "latency probe: FAILED (build of $arch)"; exit 2; }
  done
fi

for ((i = 1; ; i++)); do
  run=$build/latency-runs/$hostArch-$srvArch-$i
  mkdir "$run" 2>/dev/null && break
  [ $i -lt 10000 ] || { echo "no free run folder under $build/latency-runs" >&2; exit 2; }
done
prefix=$run/wineprefix emuPrefix=$run/emu-wineprefix
emulator= soloEmulator= service= probe= scheduler= busy=()
finish() {
  [ -n "$scheduler" ] && kill "$scheduler" 2>/dev/null
  [ -n "$service" ] && { kill -CONT "$service"; kill -9 "$service"; } 2>/dev/null
  [ -n "$emulator" ] && { kill -CONT "$emulator"; kill -9 "$emulator"; } 2>/dev/null
  [ -n "$soloEmulator" ] && { kill -CONT "$soloEmulator"; kill -9 "$soloEmulator"; } 2>/dev/null
  [ -n "$probe" ] && kill -9 "$probe" 2>/dev/null
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
  # The driver's log lives in the prefix: kept beside the others.
  cp "$prefix"/drive_c/users/*/Temp/vxasiodr*.dll.logs/*.log "$run/" 2>/dev/null
  bash "$root/scripts/wine-prefix.sh" "$prefix" stop
  bash "$root/scripts/wine-prefix.sh" "$emuPrefix" stop
  rm -rf "$prefix" "$emuPrefix"
}
trap finish EXIT
trap 'exit 130' INT TERM
trap '' PIPE
fail() { echo "latency probe: FAILED (status $1: $2; see $run)"; exit "$1"; }

hostBin=$build/$hostArch/bin srvBin=$build/$srvArch/bin
for f in "$srvBin/vx418srv$srvBits.exe" "$srvBin/vx418emu$srvBits.exe" "$hostBin/vxasiodr$hostBits.dll" "$hostBin/vxlatency.exe"; do
  cp "$f" "$run/" || fail 2 "missing $f"
done
serverStart=$(date +%s)
bash "$root/scripts/wine-prefix.sh" "$prefix" >/dev/null || fail 2 "no Wine prefix"
bash "$root/scripts/wine-prefix.sh" "$emuPrefix" >/dev/null || fail 2 "no Wine prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
win() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
now() { date +%s.%N; }

# Each unit takes 6 ports: the emulator's block, the service's block, the discovery port behind.
source "$root/scripts/ports.sh"
ports=$(free_ports $((12 * units + 16)))
emuBase=$ports srvBase=$((ports + 6 * units + 4)) bcast=$((ports + 12 * units + 8))
emuUnits= srvUnits= soloUnits=
for i in $(seq 1 "$units"); do
  unit="{\"Mode\":3,\"SampleFreq\":48000,\"Speed\":1.0,\"UnitId\":\"probe$i\",\"UnitType\":\"VX207\"}"
  if [ -n "$solo" ] && [ "$i" = "$units" ]; then soloUnits=$unit; else emuUnits+="${emuUnits:+,}$unit"; fi
  srvUnits+="${srvUnits:+,}{\"UnitId\":\"probe$i\",\"UnitType\":\"VX207\"}"
done
echo "{\"AddrStr\":\"0.0.0.0\",\"BasePort\":$emuBase,\"BroadcastPort\":$bcast,\"units\":[$emuUnits]}" >"$run/vx418emu$srvBits.exe.json"
if [ -n "$solo" ]; then
  # The last unit's port block, in a program of its own; both emulators hear the search.
  mkdir -p "$run/solo"
  cp "$run/vx418emu$srvBits.exe" "$run/solo/"
  echo "{\"AddrStr\":\"0.0.0.0\",\"BasePort\":$((emuBase + 6 * (units - 1))),\"BroadcastPort\":$bcast,\"units\":[$soloUnits]}" >"$run/solo/vx418emu$srvBits.exe.json"
fi
echo "{\"BasePort\":$srvBase,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,\"UnitBroadcastAddr\":\"127.255.255.255:$bcast\",\"units\":[$srvUnits]}" >"$run/vx418srv$srvBits.exe.json"

cd "$run" || exit 2
# A Wine server writes its registry about 30 s after its start (the start itself changed it), and
# holds up every call of its prefix meanwhile: the programs start after both have done so.
regTime() { stat -c %.3Y "$1/system.reg" "$1/user.reg" "$1/userdef.reg" 2>/dev/null | sort -g | tail -n 1; }
saved() { awk -v r="$(regTime "$1")" -v s="$serverStart" 'BEGIN { exit !(r + 0 > s + 0) }'; }
echo "waiting for both Wine servers' first registry save (at most 45 s)..."
for _ in $(seq 1 90); do
  saved "$prefix" && saved "$emuPrefix" && break
  sleep 0.5
done
echo "run folder: $run (host $hostArch, service $srvArch, $units units, $loops busy loops)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
mkfifo emulator.in
start_emulator() {
  WINEPREFIX=$emuPrefix "$srvLoader" "$(win "$run/vx418emu$srvBits.exe")" <emulator.in >>emulator.log 2>&1 &
  emulator=$!
}
start_emulator
exec 7>emulator.in            # the emulator runs until a line arrives here
if [ -n "$solo" ]; then
  mkfifo solo.in
  WINEPREFIX=$emuPrefix "$srvLoader" "$(win "$run/solo/vx418emu$srvBits.exe")" <solo.in >>solo-emulator.log 2>&1 &
  soloEmulator=$!
  exec 9>solo.in
fi
sleep 1
kill -0 "$emulator" 2>/dev/null || fail 3 "the emulator ended at its start"
[ -z "$solo" ] || kill -0 "$soloEmulator" 2>/dev/null || fail 3 "the second emulator ended at its start"
: >service.log
WINEPREFIX=$prefix "$srvLoader" "$(win "$run/vx418srv$srvBits.exe")" -runapp </dev/null >service.log 2>&1 &
service=$!
connected() { echo $(($(grep -c -- '->Connected' service.log) - $(grep -c -- 'Connected->' service.log))); }
for _ in $(seq 1 300); do
  [ "$(connected)" -ge "$units" ] && break
  kill -0 "$service" 2>/dev/null || fail 4 "the service ended at its start"
  sleep 0.1
done
[ "$(connected)" -ge "$units" ] || fail 5 "$(connected) of $units units attached in 30 s"
sleep 1
for _ in $(seq 1 "$loops"); do
  timeout $((seconds + 120)) sh -c 'while :; do :; done' &
  busy+=($!)
done

# The probe marks the events' scheduled seconds itself; the verdict below uses the times they
# really took.
skips=
for e in "${evlist[@]}"; do
  read -r t kind ms <<<"$e"
  [ "$kind" = urestart ] && ms=1000
  skips+="${skips:+,}$t-$(awk -v t="$t" -v ms="$ms" 'BEGIN { printf "%.3f", t + ms / 1000 }')"
done
WINEPREFIX=$prefix "$hostLoader" "$(win "$run/vxlatency.exe")" ${skips:+--skip "$skips"} ${raw:+--raw "$(win "$run/raw.bin")"} \
  --halves "$(win "$run/halves.txt")" "$seconds" >probe.log 2>&1 &
probe=$!
t0=
for _ in $(seq 1 300); do
  t0=$(sed -n 's/^start: unix \([0-9.]*\) .*/\1/p' probe.log 2>/dev/null | tr -d '\r')
  [ -n "$t0" ] && break
  kill -0 "$probe" 2>/dev/null || break
  sleep 0.1
done
[ -n "$t0" ] || { cat probe.log; fail 6 "the probe did not start streaming"; }
: >events.txt
(
  trap - EXIT
  for e in "${evlist[@]}"; do
    read -r t kind ms <<<"$e"
    wait_s=$(awk -v t0="$t0" -v t="$t" -v n="$(now)" 'BEGIN { d = t0 + t - n; printf "%.3f", (d > 0 ? d : 0) }')
    sleep "$wait_s"
    from=$(now)
    case $kind in
      sstall) kill -STOP "$service"; sleep "$(awk -v ms="$ms" 'BEGIN { printf "%.3f", ms / 1000 }')"; kill -CONT "$service"
              what="service stall $ms ms" ;;
      ustall) kill -STOP "$emulator"; sleep "$(awk -v ms="$ms" 'BEGIN { printf "%.3f", ms / 1000 }')"; kill -CONT "$emulator"
              what="unit stall $ms ms" ;;
      ostall) kill -STOP "$soloEmulator"; sleep "$(awk -v ms="$ms" 'BEGIN { printf "%.3f", ms / 1000 }')"; kill -CONT "$soloEmulator"
              what="one unit's stall $ms ms" ;;
      urestart)
        kill -9 "$emulator"
        for _ in $(seq 1 50); do kill -0 "$emulator" 2>/dev/null || break; sleep 0.05; done
        # Its ports are free once its Wine server has seen it go: a start that finds one still
        # held ends at once, and is made again.
        for _ in 1 2 3 4 5; do
          start_emulator
          sleep 0.5
          kill -0 "$emulator" 2>/dev/null && break
        done
        echo "$emulator" >emulator.pid
        what="unit restart" ;;
    esac
    to=$(now)
    awk -v a="$from" -v b="$to" -v t0="$t0" -v w="$what" 'BEGIN { printf "%.3f %.3f %s\n", a - t0, b - t0, w }' >>events.txt
  done
) &
scheduler=$!
wait "$probe"
probeStatus=$?
probe=
[ -f emulator.pid ] && emulator=$(cat emulator.pid)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >load.txt
for p in "$prefix" "$emuPrefix"; do
  awk -v r="$(regTime "$p")" -v t0="$t0" -v p="${p##*/}" 'BEGIN { if (r + 0 > t0 + 0) printf "the Wine server of %s wrote its registry during the recording (t=%.1f): its calls were held up meanwhile\n", p, r - t0 }' >>load.txt
done

kill -CONT "$service" 2>/dev/null
kill -INT "$service" 2>/dev/null
for _ in $(seq 1 50); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
kill -9 "$service" 2>/dev/null
echo >&7
exec 7>&-
if [ -n "$solo" ]; then
  echo >&9
  exec 9>&-
fi
for _ in $(seq 1 30); do kill -0 "$emulator" 2>/dev/null || break; sleep 0.1; done
kill -9 "$emulator" 2>/dev/null
[ -n "$soloEmulator" ] && kill -9 "$soloEmulator" 2>/dev/null
kill "$scheduler" 2>/dev/null
for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
busy=()
wait 2>/dev/null
service= emulator= soloEmulator= scheduler=

# The driver writes its log into the prefix: copied beside the others before they are read.
cp "$prefix"/drive_c/users/*/Temp/vxasiodr*.dll.logs/*.log "$run/" 2>/dev/null

# Other programs' log lines at seconds since the probe's start, by their time of day against the
# probe's local start time (the logs write "date time @ thread @ text").
t0local=$(sed -n 's/^start: unix [0-9.]* local \([0-9:.]*\).*/\1/p' probe.log | tr -d '\r')
since_start() {  # since_start <file> <pattern> <label>: "t label text" lines
  tr -d '\r' <"$1" 2>/dev/null | grep -E -- "$2" | awk -v t0="$t0local" -v label="$3" '
    function sec(s,   p) { split(s, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    {
      if (!match($0, /[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]+/)) next
      t = sec(substr($0, RSTART, RLENGTH)) - sec(t0)
      if (t < -43200) t += 86400
      text = $0
      sub(/^.* @ /, "", text)
      printf "%8.3f %s %s\n", t, label, text
    }'
}
{
  since_start service.log 'Play position now|moved up|Stream ERROR|Stream OK|->Connected|Connected->|Sync (LOCK|FAIL)' service
  for f in vxasiodr*.log; do
    [ -f "$f" ] && since_start "$f" 'Record delay of the service now|host is asked to reset|DEAD state|ALIVE|streaming started' driver
  done
} | sort -g >logs.txt

echo
echo "== probe (events marked at the seconds they touch; t counts from the probe's start)"
tr -d '\r' <probe.log | awk -v evfile=events.txt '
  BEGIN { n = 0; while ((getline l < evfile) > 0) { split(l, f, " "); a[n] = f[1]; b[n] = f[2]; sub(/^[^ ]+ [^ ]+ /, "", l); w[n] = l; ++n } }
  /^ *[0-9]+ / {
    t = $1 + 0; mark = ""
    for (i = 0; i < n; ++i) if (a[i] < t && b[i] > t - 1) mark = mark sprintf("  << %s at %.3f-%.3f", w[i], a[i], b[i])
    print $0 mark; next
  }
  { print }'
echo
echo "== service and driver lines (t, program, text; bare stream errors counted per second)"
awk '
  $2 == "service" && /Stream ERROR/ && !/moved up/ { k = int($1) + 1; bare[k]++; if (!(k in shown)) { order[++m] = k; shown[k] = 1 }; next }
  { print }
  END { for (i = 1; i <= m; ++i) printf "%8s service %d bare \"Stream ERROR\" lines in second %d\n", "", bare[order[i]], order[i] }' logs.txt |
  head -n 200
[ "$(wc -l <logs.txt)" -gt 200 ] && echo "... (all of them in $run/logs.txt)"
echo
cat load.txt
echo

case $probeStatus in
  0|10) ;;
  *) fail 7 "the probe ended with status $probeStatus" ;;
esac
# The verdict is the probe's own, on every half; the events' halves count like any other.
tr -d '\r' <probe.log | grep -E '^(at open|halves|in place)' 
verdict=$(tr -d '\r' <probe.log | sed -n 's/^verdict: //p')
case $verdict in
  TRUE*) echo "latency probe: TRUE"; exit 0 ;;
  OFF*) echo "latency probe: OFF ${verdict#OFF }"; exit 10 ;;
  *) fail 8 "the probe gave no verdict" ;;
esac
