#!/bin/bash
# Scale benchmark: the unit emulator with N units, the audio card service configured for the same N
# units, and a recording host (vxrecord) that opens the card and records every input for a while.
# Prints one line per run and, with several runs, the median of the runs per N and build:
#
#   connect   seconds from the service's start until all N units are connected ("-" never)
#   tick      the tick's work (SyncManager.OutSyncDur): mean and max in ms over the run
#   cpu       percent of one core, from the host's start to its end (its own start and stop
#             included), of the service, the emulator and each program's own Wine server
#   errs      "Stream ERROR" lines during the recording: service / emulator
#   switches  buffer switches the host got / switches due in the recording time
#   per unit  "Stream ERROR" lines of the service during the recording, per unit: mean/max
#   mode      the longest stretch, in whole seconds, in which every unit logged 5 or more
#             "Stream ERROR" lines a second (a run with 2 or more is "in the mode": every stream
#             keeps falling out of step instead of settling after a stall)
#   lock      the clock's ratio at each "Sync LOCK" during the recording: min/median/max
#             (errs, per unit, mode and lock "during the recording": the log lines between the
#             moments that the recorder gives as its start and end, "recording from ... to ..." in
#             the logs' clock; the host's start and stop are left out; "-" when it gives none)
#   breaks    discontinuities in what the host recorded / frames in them: every sample of every
#             input checked against the ramp the emulated units send ("-" from a recorder that
#             does not check)
#   stalls    with -z: the service's stream errors of its stalls ("Stream ERROR." lines of its units'
#             receive windows from a stop until 400 ms later / stalls made)
#   req/dg    with -t: requests to the service's Wine server per datagram the service received
#             (all requests / receive calls / waits), from the host's start to its end
#
#   scripts/scale-bench.sh [-s seconds] [-r runs] [-a x64|x86] [-b bin-folder]... [-z stalls] [-t] [N ...]
#   (defaults: 10 s, 1 run, x64, this tree's build, N = 1 8 16 32 64. -b runs the programs of
#   another build as they are, e.g. a copy kept to compare with; given more than once, the builds
#   take turns run by run, so that they meet the same load. A file service-settings in a build's
#   folder holds more keys for its service's settings, e.g. "MaxInputLatencyMs":152. -z stops the
#   service's process for 100 ms (VX_STALL_MS) that many times during each recording (SIGSTOP, then
#   SIGCONT). -t traces the requests to the service's Wine server, which slows that server:
#   compare traced runs only with traced runs.)
#
# It installs what it needs first (scripts/setup.sh: quick when everything is there). The
# emulator runs in a Wine prefix of its own, so the two programs do not share one Wine server
# (every socket call goes through it). Both prefixes, the runs and their logs live in
# build/scale-bench/. Measuring starts once both Wine servers have saved their registries (about
# 30 s after a server starts, a save holds up every call of its prefix for tens of ms); a run
# during whose recording a server saved its registry anyway is marked "reg". Each run takes a block
# of UDP ports that nobody holds when it starts, so that runs side by side do not meet. The Wine
# servers of both prefixes are stopped at the end. The exit status is 1 when a run failed (a
# program did not start, no card, no unit connected).
set -uo pipefail
seconds=10 runs=1 arch=x64 stalls=0 trace=0
stallSeconds=$(awk -v ms="${VX_STALL_MS:-100}" 'BEGIN { printf "%.3f", ms / 1000 }')
bins=()
while getopts "s:r:a:b:z:t" o; do
  case $o in
    s) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    a) arch=$OPTARG ;;
    b) bins+=("$(realpath -m "$OPTARG")") ;;
    z) stalls=$OPTARG ;;
    t) trace=1 ;;
    *) sed -n '2,/^[^#]/{/^#/p}' "$0" >&2; exit 1 ;;
  esac
done
shift $((OPTIND - 1))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 8 16 32 64)
for v in "$seconds" "$runs" "$stalls" "${counts[@]}"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "not a whole number: $v" >&2; exit 1; }
done
[ "$seconds" -ge 1 ] && [ "$runs" -ge 1 ] || { echo "seconds and runs: at least 1" >&2; exit 1; }
if [ "$stalls" -gt 0 ] && [ "$seconds" -lt $((2 + stalls)) ]; then
  echo "-z $stalls needs a recording of at least $((2 + stalls)) s" >&2; exit 1
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
case $arch in
  x64) bits=64 loader=/usr/lib/wine/wine64 ;;
  x86) bits=32 loader=/usr/lib/wine/wine ;;
  *) echo "arch: x64 or x86" >&2; exit 1 ;;
esac
export VX_BUILD_DIR=$build
bash "$root/scripts/setup.sh" || { echo "set-up failed (scripts/setup.sh installs with apt-get: run as root)" >&2; exit 1; }
if [ ${#bins[@]} -eq 0 ]; then
  echo "building $arch..." >&2
  bash "$root/scripts/build.sh" "$arch" >/dev/null 2>&1 || { echo "build failed (run scripts/build.sh $arch)" >&2; exit 1; }
  bins=("$build/$arch/bin")
fi
for b in "${bins[@]}"; do
  for f in vx418srv$bits.exe vx418emu$bits.exe vxasiodr$bits.dll vxrecord.exe; do
    [ -f "$b/$f" ] || { echo "$b/$f: missing" >&2; exit 1; }
  done
done

bench=$build/scale-bench
srvPrefix=$bench/prefix-service
emuPrefix=$bench/prefix-emulator
mkdir -p "$bench"
# One run at a time per build folder: runs share the prefixes, and each stops their servers.
exec 8>"$bench.lock"
flock -n 8 || { echo "another scale-bench run uses $bench: waiting for it..." >&2; flock 8; }
# The Wine server of a prefix.
server_of() {
  local p
  for p in $(pgrep wineserver 2>/dev/null); do
    tr '\0' '\n' 2>/dev/null </proc/$p/environ | grep -qxF "WINEPREFIX=$1" && { echo "$p"; return; }
  done
  echo 0
}
warm=0
[ "$(server_of "$srvPrefix")" != 0 ] && [ "$(server_of "$emuPrefix")" != 0 ] && [ "$trace" = 0 ] && warm=1
trap 'bash "$root/scripts/wine-prefix.sh" "$srvPrefix" stop; bash "$root/scripts/wine-prefix.sh" "$emuPrefix" stop' EXIT
trap 'exit 130' INT TERM
trap '' PIPE  # a write to an emulator that has ended fails instead of ending the run
serverStart=$(date +%s)
if [ "$trace" = 1 ]; then
  # The service's server is started here, tracing every request into the prefix's folder.
  bash "$root/scripts/wine-prefix.sh" "$srvPrefix" stop
  bash "$root/scripts/wine-prefix.sh" "$srvPrefix" || exit 1
  bash "$root/scripts/wine-prefix.sh" "$srvPrefix" stop
  (export WINEPREFIX=$srvPrefix; exec wineserver -f -p -d1 </dev/null >/dev/null 2>"$bench/server.trace") &
  sleep 1
  WINEPREFIX=$srvPrefix WINEDEBUG=-all "$loader" cmd /c exit </dev/null >/dev/null 2>&1
fi
bash "$root/scripts/wine-prefix.sh" "$srvPrefix" || exit 1
bash "$root/scripts/wine-prefix.sh" "$emuPrefix" || exit 1
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# Newest change of a prefix's registry files, in seconds since the epoch.
regTime() { stat -c %Y "$1/system.reg" "$1/user.reg" "$1/userdef.reg" 2>/dev/null | sort -n | tail -n 1; }
# A server that starts writes its registry about 30 s later, once something changed it (the
# start-up itself does): the figures should not carry that pause.
[ "$warm" = 1 ] || echo "waiting for both Wine servers' first registry save (at most 45 s)..." >&2
for _ in $(seq 1 90); do
  [ "$warm" = 1 ] && break
  [ "$(regTime "$srvPrefix")" -gt "$serverStart" ] && [ "$(regTime "$emuPrefix")" -gt "$serverStart" ] && break
  sleep 0.5
done

win() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
# User plus system clock ticks of a process so far (0 when gone).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
connected() { # units connected now, by the service's state lines
  local up down
  up=$(grep -c -- '->Connected' "$1" 2>/dev/null); down=$(grep -c -- 'Connected->' "$1" 2>/dev/null)
  echo $((${up:-0} - ${down:-0}))
}
now() { date +%s.%N; }
# free_ports: a block of UDP ports that nobody holds now.
source "$root/scripts/ports.sh"
source "$root/scripts/log-window.sh"
hz=$(getconf CLK_TCK)

results=$bench/results.txt
: >"$results"
for i in "${!bins[@]}"; do echo "build $((i + 1)): ${bins[$i]}"; done
head=$(printf '%-4s %-2s %-3s %8s %13s %16s %10s %9s %4s %20s %12s %13s' N b run connect "tick mean/max" "cpu srv/emu/ws/ws" errs \
  "per unit" mode "lock min/med/max" switches breaks)
[ "$stalls" -gt 0 ] && head+=$(printf ' %8s' stalls)
[ "$trace" = 1 ] && head+=$(printf ' %16s' "req/dg all/rcv/w")
echo "$head"
echo "(errs, per unit, mode, lock: log lines from the recorder's start to its end, as its \"recording from ... to ...\" line gives them)"
failed=0
for n in "${counts[@]}"; do
  for r in $(seq 1 "$runs"); do
    for bi in "${!bins[@]}"; do
      bin=${bins[$bi]} b=$((bi + 1))
      run=$bench/run-$arch-$n-$r-$b
      rm -rf "$run" && mkdir -p "$run"
      for f in vx418srv$bits.exe vx418emu$bits.exe vxasiodr$bits.dll vxrecord.exe; do
        cp "$bin/$f" "$run/" || exit 1
      done
      # Each unit of the model takes 6 ports: the emulator's block, the service's block, and
      # the emulator's discovery port behind them.
      ports=$(free_ports $((12 * n + 16)))
      emuBase=$ports srvBase=$((ports + 6 * n + 4)) bcast=$((ports + 12 * n + 8))
      emuUnits="" srvUnits=""
      for i in $(seq 1 "$n"); do
        emuUnits+="${emuUnits:+,}{\"Mode\":1,\"SampleFreq\":48000,\"Speed\":1.0,\"UnitId\":\"bench$i\",\"UnitType\":\"VX207\"}"
        srvUnits+="${srvUnits:+,}{\"UnitId\":\"bench$i\",\"UnitType\":\"VX207\"}"
      done
      echo "{\"AddrStr\":\"0.0.0.0\",\"BasePort\":$emuBase,\"BroadcastPort\":$bcast,\"units\":[$emuUnits]}" >"$run/vx418emu$bits.exe.json"
      extra=""
      [ -f "$bin/service-settings" ] && extra="$(cat "$bin/service-settings"),"
      echo "{$extra\"BasePort\":$srvBase,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,\"UnitBroadcastAddr\":\"127.255.255.255:$bcast\",\"units\":[$srvUnits]}" >"$run/vx418srv$bits.exe.json"

      (
        cd "$run" || exit 1
        service= emulator=
        finish() {
          [ -n "$service" ] && { kill -CONT "$service"; kill -9 "$service"; } 2>/dev/null
          [ -n "$emulator" ] && kill -9 "$emulator" 2>/dev/null
        }
        trap finish EXIT
        mkfifo emulator.in
        WINEPREFIX=$emuPrefix "$loader" "$(win "$run/vx418emu$bits.exe")" <emulator.in >emulator.log 2>&1 &
        emulator=$!
        exec 7>emulator.in
        sleep 1
        fail() {
          printf '%-4s %-2s %-3s FAILED: %s\n' "$n" "$b" "$r" "$1"
          echo "$n $b $r FAILED" >>"$results"
          exit 1
        }
        kill -0 $emulator 2>/dev/null || fail "the emulator ended at its start ($(tail -n 1 emulator.log | tr -d '\r'))"
        start=$(now)
        WINEPREFIX=$srvPrefix "$loader" "$(win "$run/vx418srv$bits.exe")" -runapp </dev/null >service.log 2>&1 &
        service=$!
        connect=-
        limit=$(($(date +%s) + 60))
        while [ "$(date +%s)" -lt $limit ]; do
          kill -0 $service 2>/dev/null || fail "the service ended ($(tail -n 1 service.log | tr -d '\r'))"
          if [ "$(connected service.log)" -ge "$n" ]; then
            connect=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
            break
          fi
          sleep 0.05
        done
        [ "$connect" = - ] && [ "$(connected service.log)" -eq 0 ] && fail "no unit connected in 60 s"
        sleep 1
        srvWs=$(server_of "$srvPrefix") emuWs=$(server_of "$emuPrefix")
        srvLines=$(wc -l <service.log) emuLines=$(wc -l <emulator.log)
        traceFrom=0
        [ "$trace" = 1 ] && traceFrom=$(stat -c %s "$bench/server.trace")
        if [ "$stalls" -gt 0 ]; then
          # Evenly over the recording, after the host's first seconds.
          gap=$(awk -v s="$seconds" -v k="$stalls" -v l="$stallSeconds" 'BEGIN { printf "%.3f", (s - 2) / k - l }')
          (
            sleep 1.5
            for _ in $(seq 1 "$stalls"); do
              date +%T.%N >>stalls.txt
              kill -STOP $service; sleep "$stallSeconds"; kill -CONT $service
              sleep "$gap"
            done
          ) &
          staller=$!
        fi
        c0=($(ticks $service) $(ticks $emulator) $(ticks $srvWs) $(ticks $emuWs)) t0=$(now)
        WINEPREFIX=$srvPrefix "$loader" "$(win "$run/vxrecord.exe")" "$seconds" "$(win "$run/recording.wav")" >recorder.log 2>&1
        c1=($(ticks $service) $(ticks $emulator) $(ticks $srvWs) $(ticks $emuWs)) t1=$(now)
        reg=
        [ "$(regTime "$srvPrefix")" -ge "${t0%.*}" ] || [ "$(regTime "$emuPrefix")" -ge "${t0%.*}" ] && reg=" reg"
        [ "$stalls" -gt 0 ] && wait $staller 2>/dev/null
        traceTo=0
        [ "$trace" = 1 ] && traceTo=$(stat -c %s "$bench/server.trace")
        rm -f recording.wav
        # Only what happened while the host recorded: its start and stop (the driver attaching,
        # the host's buffers made and disposed) cost errors of their own that are not the card's.
        { read -r from; read -r to; } < <(recording_window recorder.log)
        if [ -n "${to:-}" ]; then
          log_window service.log "$from" "$to" >service.recording.log
          log_window emulator.log "$from" "$to" >emulator.recording.log
        else
          : >service.recording.log
          : >emulator.recording.log
        fi
        srvErrs=$(grep -c 'Stream ERROR' service.recording.log)
        # Per unit, by the unit's name in front of its manager's lines ("bench7.RtpManager...").
        read -r perUnit mode lock < <(awk -v n="$n" '
          function med(a, k,   i, j, t) {
            for (i = 2; i <= k; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
            return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
          }
          / Stream ERROR/ && $6 ~ /^bench[0-9]+\./ {
            u = $6; sub(/\..*/, "", u); ++errs[u]
            split($2, t, ":"); sec = int(t[1] * 3600 + t[2] * 60 + t[3])
            if (++inSec[sec, u] == 5) ++units[sec]
            if (first == "" || sec < first) first = sec; if (sec > last) last = sec
          }
          / Sync LOCK\. Ratio=/ { r = $0; sub(/.*Ratio=/, "", r); ratio[++locks] = r + 0 }
          END {
            total = 0
            for (i = 1; i <= n; ++i) { e[i] = errs["bench" i] + 0; total += e[i] }
            m = sprintf("%.1f", total / n)
            med(e, n)
            longest = 0; run = 0
            if (first != "") for (s = first; s <= last; ++s) { run = units[s] >= n ? run + 1 : 0; if (run > longest) longest = run }
            l = "-"
            if (locks) l = sprintf("%.4f/%.4f/%.4f", ratio[1], med(ratio, locks), ratio[locks])
            printf "%s/%d %d %s\n", m, e[n], longest, l
          }' service.recording.log)
        emuErrs=$(grep -c 'Stream ERROR' emulator.recording.log)
        [ -n "${to:-}" ] || { srvErrs=- emuErrs=- perUnit=- mode=- lock=-; }
        # The units' window errors from each stop until 400 ms later (the stop, then the backlog).
        windowErrs=0
        [ "$stalls" -gt 0 ] && windowErrs=$(tail -n +$((srvLines + 1)) service.log | tr -d '\r' |
          grep 'Stream ERROR\. SeqNumPos' | awk -v stops="$(tr '\n' ' ' <stalls.txt)" '
            function secs(t,   x) { split(t, x, ":"); return x[1] * 3600 + x[2] * 60 + x[3] }
            BEGIN { k = split(stops, s, " "); for (i = 1; i <= k; ++i) s[i] = secs(s[i]) }
            { t = secs($2); for (i = 1; i <= k; ++i) if (t >= s[i] && t < s[i] + 0.4) { ++n; break } }
            END { print n + 0 }')
        kill -INT $service 2>/dev/null
        for _ in $(seq 1 100); do kill -0 $service 2>/dev/null || break; sleep 0.1; done
        echo >&7
        exec 7>&-
        for _ in $(seq 1 100); do kill -0 $emulator 2>/dev/null || break; sleep 0.1; done
        finish
        wait 2>/dev/null
        trap - EXIT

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
        due=$((seconds * 48000 / 960))
        breaks=$(tr -d '\r' <recorder.log | sed -nE 's/^recorded .*ramp: ([0-9]+) discontinuities \(([0-9]+) frames\).*/\1\/\2/p')
        card=1
        grep -q 'buffer switches' recorder.log || { breaks="no card ($(head -c 60 recorder.log | tr '\n' ' '))"; card=0; }
        line=$(printf '%-4s %-2s %-3s %8s %13s %16s %10s %9s %4s %20s %12s %13s' "$n" "$b" "$r" "$connect" "$tick" "$cpu" \
          "$srvErrs/$emuErrs" "$perUnit" "$mode" "$lock" "${switches:-0}/$due" "${breaks:--}")
        [ "$stalls" -gt 0 ] && line+=$(printf ' %8s' "$windowErrs/$stalls")
        if [ "$trace" = 1 ]; then
          # Requests (not their replies) of the recording's stretch of the trace, per datagram the
          # units sent to the service (one per unit every 4 ms).
          # The count of each request per datagram goes to requests.txt in the run's folder.
          line+=$(tail -c +$((traceFrom + 1)) "$bench/server.trace" 2>/dev/null | head -c $((traceTo - traceFrom)) |
            awk -v dg="$(awk -v n="$n" -v t0="$t0" -v t1="$t1" 'BEGIN { print n * 250 * (t1 - t0) }')" '
              /^[0-9a-f]+: [a-z_]+\( / { ++all; ++kind[$2]; if ($2 ~ /^recv_socket/) ++rcv; if ($2 ~ /^select/) ++w }
              END {
                for (k in kind) printf "%8.3f %s\n", kind[k] / dg, k >"requests.txt"
                printf " %16s", sprintf("%.2f/%.2f/%.2f", all / dg, rcv / dg, w / dg) }')
          sort -rn -o requests.txt requests.txt
        fi
        echo "$line$reg"
        echo "$n $b $r $connect $tick $cpu $srvErrs/$emuErrs ${switches:-0}/$due $windowErrs/$stalls ${breaks:--/-} $perUnit $mode $lock" >>"$results"
        [ "$card" = 1 ] || exit 1
      ) || failed=1
    done
  done
  if [ "$runs" -gt 1 ]; then
    for bi in "${!bins[@]}"; do
      awk -v n="$n" -v b=$((bi + 1)) '
        function med(a, k,   i, j, t) {  # median of a[1..k], sorted in place
          for (i = 2; i <= k; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
          return k == 0 ? "-" : (k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2)
        }
        function col(field, part,   i, k, v, x) {
          k = 0
          for (i = 1; i <= rows; ++i) {
            split(row[i, field], x, "/")
            if (x[part] ~ /^[0-9.]+$/) v[++k] = x[part] + 0
          }
          return med(v, k)
        }
        function f(v, p) { return v == "-" ? "-" : sprintf(p, v) }
        $1 == n && $2 == b && $4 != "FAILED" { ++rows; for (i = 1; i <= NF; ++i) row[rows, i] = $i; due = $8 }
        END {
          if (!rows) exit
          split(due, d, "/")
          printf "%-4s %-2s %-3s %8s %13s %16s %10s %9s %4s %20s %12s %13s\n", n, b, "med", f(col(4, 1), "%.2f"),
            f(col(5, 1), "%.2f") "/" f(col(5, 2), "%.0f"),
            f(col(6, 1), "%.0f") "/" f(col(6, 2), "%.0f") "/" f(col(6, 3), "%.0f") "/" f(col(6, 4), "%.0f"),
            f(col(7, 1), "%.0f") "/" f(col(7, 2), "%.0f"), f(col(11, 1), "%.1f") "/" f(col(11, 2), "%.0f"),
            f(col(12, 1), "%.0f"), f(col(13, 1), "%.4f") "/" f(col(13, 2), "%.4f") "/" f(col(13, 3), "%.4f"),
            f(col(8, 1), "%.0f") "/" d[2], f(col(10, 1), "%.0f") "/" f(col(10, 2), "%.0f")
          # Across the runs: errors per unit (the mean of each run), runs in the mode, and every lock.
          k = 0; inMode = 0
          for (i = 1; i <= rows; ++i) {
            split(row[i, 11], x, "/"); v[++k] = x[1] + 0
            if (row[i, 12] + 0 >= 2) ++inMode
          }
          m = med(v, k)
          lo = "-"; hi = "-"
          for (i = 1; i <= rows; ++i) if (split(row[i, 13], x, "/") == 3) {
            if (lo == "-" || x[1] + 0 < lo) lo = x[1] + 0
            if (hi == "-" || x[3] + 0 > hi) hi = x[3] + 0
          }
          printf "%-4s %-2s %-3s errors per unit min/median/max %.1f/%.1f/%.1f, runs in the mode %d/%d, ratio at lock %s to %s\n",
            n, b, "all", v[1], m, v[k], inMode, rows, lo == "-" ? "-" : sprintf("%.4f", lo), hi == "-" ? "-" : sprintf("%.4f", hi)
        }' "$results"
    done
  fi
done
exit $failed
