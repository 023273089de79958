#!/bin/bash
# Console mode stopped by Ctrl+C: runapp-ctrlc.sh <wine loader> <prefix> <program>
# The program runs from a private copy with one unit configured on loopback, so its main loop
# runs; SIGINT to its Wine process is the console's Ctrl+C. It must stop the loop, clean up,
# mirror the closing lines to the console and end with exit code 0.
set -u
loader=$1 prefix=$2 program=$3
bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-prefix.sh" "$prefix" >/dev/null || exit 1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

dir=$(mktemp -d /tmp/vxsrv-ctrlc.XXXXXX)
child=
cleanup() {
  [ -n "$child" ] && kill -KILL "$child" 2>/dev/null
  rm -rf "$dir" "$prefix"/drive_c/users/*/Temp/"vxsrv-ctrlc-$$.exe.logs"
}
trap cleanup EXIT

exe=$dir/vxsrv-ctrlc-$$.exe
cp "$program" "$exe" || exit 1
# Ports of this run only; the unit's discovery goes to the loopback broadcast address.
port=$((20000 + ($$ % 20000)))
cat >"$exe.json" <<JSON
{"UnitBroadcastAddr":"127.255.255.255:$((port + 10))","ServiceAddr":"127.0.0.1","BasePort":$port,
 "SampleFreq":48000,"TestMode":0,"units":[{"UnitId":"ctrlc-$$","UnitType":"VX207"}]}
JSON

out=$dir/out.txt
"$loader" "$exe" -runapp </dev/null >"$out" 2>&1 &
child=$!

fail() {
  echo "FAIL: $*"
  echo "---- program output ----"
  cat "$out"
  exit 1
}

# The main loop runs once the core has set up (bounded wait).
for _ in $(seq 1 600); do
  grep -q "Service is about to start" "$out" && break
  kill -0 "$child" 2>/dev/null || fail "the program ended before its main loop ran"
  sleep 0.1
done
grep -q "Service is about to start" "$out" || fail "no set-up within the time limit"
sleep 0.5

kill -INT "$child"
code=
for _ in $(seq 1 300); do
  if ! kill -0 "$child" 2>/dev/null; then
    wait "$child"
    code=$?
    child=
    break
  fi
  sleep 0.1
done
[ -n "$code" ] || fail "still running after Ctrl+C"
[ "$code" -eq 0 ] || fail "exit code $code"

# In this order on the console.
last=0
for text in "Running service as application (press Ctrl/C to exit this stuff)" \
            "Running service as application by commandline" \
            "VX-418 service started" \
            "Service is about to start" \
            "VX-418 service stop request" \
            "Stop and cleanup 'ServiceBodyAndBrain' object" \
            "Running time " \
            "VX-418 service ended"; do
  line=$(grep -n -F -m1 "$text" "$out" | cut -d: -f1)
  [ -n "$line" ] || fail "missing: $text"
  [ "$line" -gt "$last" ] || fail "out of order: $text"
  last=$line
done
[ "$(grep -c -F "VX-418 service ended" "$out")" -eq 1 ] || fail "one run, one end"
echo "ok: stopped by Ctrl+C, exit code 0"
exit 0
