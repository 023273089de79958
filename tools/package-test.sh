#!/bin/bash
# The package as a user gets it: package-test.sh <x64|x86>
#
# Makes the package (scripts/package.sh --no-build), unpacks its zip into a fresh Wine prefix and
# follows the install guide it carries: every command of the guide's steps for 64-bit Windows (x64)
# or 32-bit Windows (x86), as written, at a command prompt of that architecture in the unpacked
# folder. The settings step's example is edited as the guide tells a user, here for an emulated unit
# of the package on loopback. Install, register, a start without a unit (it stops with code 2),
# settings, start, the driver in the registry, a recording with the package's recorder, stop, upgrade,
# start, stop, remove, unregister: each command must succeed and each state must be the one the guide
# says. At the end
# the prefix's template must be as it was (the prefix shares its files).
set -u
arch=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${VX_BUILD_DIR:-$root/build}")
export VX_BUILD_DIR=$build
case $arch in
  x64) bits=64 loader=/usr/lib/wine/wine64 ;;
  x86) bits=32 loader=/usr/lib/wine/wine ;;
  *) echo "usage: package-test.sh <x64|x86>" >&2; exit 2 ;;
esac
service=ZarvekAudioCardService

# Beside the build's template, so that the prefix can share its files.
tmp=$(mktemp -d "$build/package-test-$arch.XXXXXX")
prefix=$tmp/wineprefix
emulator=
finish() {
  [ -n "$emulator" ] && kill -9 "$emulator" 2>/dev/null
  bash "$root/scripts/wine-prefix.sh" "$prefix" stop
  rm -rf "$tmp"
}
trap finish EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }
die() { echo "FAIL: $*"; exit 1; }

template=$(realpath -m "${VX_WINE_TEMPLATE:-$build/wineprefix-template}")
# Its files, and through its links Wine's own files, by size and time of the last change. Not the
# user folders (Documents, Downloads, ...: links to the home folder, where a ~/.wine of the user's
# would lead on to the whole file system) nor the drive links.
listing() {
  (cd "$template" && find -L . \( -path ./dosdevices -o -path ./drive_c/users \) -prune -o -type f ! -name wineserver \
    -printf '%p %s %T@\n' | sort)
}

echo "== package"
bash "$root/scripts/package.sh" --no-build "$tmp/out" || die "package.sh failed"
[ -f "$tmp/out/vx418.zip" ] || die "no zip made (is zip installed? scripts/setup.sh installs it)"

echo "== a fresh prefix, the zip unpacked into C:\\Install"
bash "$root/scripts/wine-prefix.sh" "$prefix" || die "no prefix"
templateBefore=$(listing)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# A folder of the prefix's own (the user's Downloads folder is a link to the home folder here).
downloads=$prefix/drive_c/Install
mkdir -p "$downloads"
unzip -q "$tmp/out/vx418.zip" -d "$downloads" || die "unzip failed"
pkg=$downloads/vx418
guide=$pkg/install.md
[ -f "$guide" ] || die "no install.md in the package"
installed="$prefix/drive_c/Program Files/VX418"

# The commands of one step of the guide: the fenced block after "<!-- step <section> <name> -->",
# where section is this architecture or "all".
step_lines() {
  tr -d '\r' <"$guide" | awk -v a="$arch" -v s="$1" '
    $0 == "<!-- step " a " " s " -->" || $0 == "<!-- step all " s " -->" { want = 1; next }
    want && /^```/ { if (inside) exit; inside = 1; next }
    want && inside { print }'
}
# Runs one command line, as typed at the prompt, in the unpacked folder; prints its output. The output
# goes through a file: a Wine process that the command starts and that stays (the desktop process,
# started again when it has ended) would keep a pipe open, and its reader waiting, until the prefix ends.
run_line() {
  local code
  printf '@%s\r\n' "$1" >"$tmp/line.cmd"
  (cd "$pkg" && timeout 120 "$loader" cmd /c "$(printf 'Z:%s' "${tmp//\//\\}")\\line.cmd" </dev/null >"$tmp/line.out" 2>&1)
  code=$?
  cat "$tmp/line.out"
  return $code
}
# Runs every command of a step; each must end with exit code 0, unless the step is a start: a service
# that stops at its start fails "net start" on Windows (and not under Wine), and on a loaded machine
# Wine's "net start" may give up waiting for a service that still starts. The state it reaches is
# what counts there.
run_step() {
  local name=$1 line n=0 code
  echo "== step $name"
  : >"$tmp/out.$name"
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    n=$((n + 1))
    echo "> $line"
    run_line "$line" | tr -d '\r' | tee -a "$tmp/out.$name"
    code=${PIPESTATUS[0]}
    [ "$code" -eq 0 ] || [ "$name" = start ] || failed "step $name: '$line' ended with exit code $code"
  done < <(step_lines "$name")
  [ $n -gt 0 ] || die "the guide has no step '$name' for $arch"
}
state() { run_line "sc query $service" | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
wait_state() {  # wait_state <STATE>: at most 30 s
  local s
  for _ in $(seq 1 60); do
    s=$(state)
    [ "$s" = "$1" ] && return 0
    sleep 0.5
  done
  echo "state: '$s'"
  return 1
}

run_step copy
run_step install
grep -q "$service is installed." "$tmp/out.install" || failed "-install did not say the service is installed"
# The program's path in quotes: unquoted, a path with blanks is read up to each blank in turn.
image=$(run_line "reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service /v ImagePath" | tr -d '\r' |
  sed -n 's/^ *ImagePath *REG_[A-Z_]* *//p')
[ "${image,,}" = "\"c:\\program files\\vx418\\vx418srv$bits.exe\"" ] ||
  failed "the service is registered as '$image', not as the quoted path of the installed program"
run_step register

# Started before any unit is configured, it writes the defaults and stops with code 2.
run_step start
wait_state STOPPED || failed "the service without units did not stop"
run_step status
grep -qE 'SERVICE_EXIT_CODE *: *2 ' "$tmp/out.status" || failed "the service without units did not stop with code 2"
[ -f "$installed/vx418srv$bits.exe.json" ] || failed "the service wrote no settings file"

run_step settings
# The user's edit, for the emulated unit: its id and type, loopback, free ports.
source "$root/scripts/ports.sh"
base=$(free_ports 32)
file="$installed/vx418srv$bits.exe.json"
sed -i -E -e 's/"UnitId": *"[^"]*"/"UnitId": "emulator1"/' \
  -e "s/\"ServiceAddr\": *\"[^\"]*\"/\"ServiceAddr\": \"127.0.0.1\"/" \
  -e "s/\"UnitBroadcastAddr\": *\"[^\"]*\"/\"UnitBroadcastAddr\": \"127.255.255.255:$((base + 10))\"/" \
  -e "s/\"BasePort\": *[0-9]*/\"BasePort\": $((base + 20))/" "$file"
for want in '"UnitId": "emulator1"' '"ServiceAddr": "127.0.0.1"' "\"BasePort\": $((base + 20))" \
  "\"UnitBroadcastAddr\": \"127.255.255.255:$((base + 10))\""; do
  grep -qF "$want" "$file" || die "the example settings file has no key to edit into $want"
done

# The package's emulator: one unit answering on every local address, a ramp on both channels.
cat >"$pkg/$arch/vx418emu$bits.exe.json" <<JSON
{"AddrStr":"0.0.0.0","BasePort":$base,"BroadcastPort":$((base + 10)),"units":[{"Mode":1,"UnitId":"emulator1","UnitType":"VX207"}]}
JSON
mkfifo "$tmp/emulator.in"
"$loader" "$pkg/$arch/vx418emu$bits.exe" <"$tmp/emulator.in" >"$tmp/emulator.log" 2>&1 &
emulator=$!
exec 7>"$tmp/emulator.in"
sleep 1
kill -0 "$emulator" 2>/dev/null || { cat "$tmp/emulator.log"; die "the emulator ended at its start"; }

run_step start
wait_state RUNNING || failed "the service is not running"
run_step status
grep -qE 'STATE *: *4 *RUNNING' "$tmp/out.status" || failed "sc query does not say RUNNING"
logs=$(ls -d "$prefix"/drive_c/users/*/Temp/vx418srv$bits.exe.logs 2>/dev/null | head -n 1)
[ -n "$logs" ] || die "no log folder vx418srv$bits.exe.logs in the Temp folder"
attached=no
for _ in $(seq 1 150); do   # a missed search is repeated after 5 s
  cat "$logs"/*.log 2>/dev/null | grep -q 'BodyState WaitingDevInfo->Connected' && { attached=yes; break; }
  sleep 0.2
done
[ $attached = yes ] || failed "the unit never attached (log: $(ls "$logs"))"

# The driver as a recording application finds it: its key in the ASIO list, its class, its library.
run_step check
clsid=$(grep -A3 "SOFTWARE\\\\ASIO\\\\Zarvek ASIO Driver ($bits-bit version)" "$tmp/out.check" | sed -n 's/^ *CLSID *REG_SZ *//p')
[ -n "$clsid" ] || failed "the ASIO list does not show Zarvek ASIO Driver ($bits-bit version)"
server=$(run_line "reg query HKCR\\CLSID\\$clsid\\InprocServer32 /ve" | tr -d '\r' | sed -n 's/^ *(Default) *REG_SZ *//p')
[ "${server,,}" = "c:\\program files\\vx418\\vxasiodr$bits.dll" ] ||
  failed "the driver's class names '$server' instead of the installed library"
if [ $arch = x64 ]; then
  run_line "reg query HKLM\\SOFTWARE\\ASIO /s /reg:32" | grep -q "Zarvek ASIO Driver (32-bit version)" ||
    failed "the 32-bit driver is not in the 32-bit ASIO list"
fi
# One recording per command of the step (on 64-bit Windows, one through each driver): each through
# the one service, each with the unit's audio.
run_step record
recordings=$(step_lines record | grep -c .)
[ "$(grep -cE '^recorded [0-9.]+ s of 5\.00 s asked' "$tmp/out.record")" -eq "$recordings" ] ||
  failed "not every recording of the step recorded"
[ "$(grep -cE '^input 0: [1-9][0-9]* frames, peak (0\.[0-9]*[1-9]|1\.)' "$tmp/out.record")" -eq "$recordings" ] ||
  failed "a recording has no audio of the unit"
# The guide shows what a working recording prints: each of its lines, numbers aside, is a line of
# every recording of the step (as many times at least as there were recordings).
tr -d '\r' <"$guide" | awk '$0 == "<!-- output record -->" { want = 1; next }
  want && /^```/ { if (inside) exit; inside = 1; next } want && inside { print }' >"$tmp/shown.record"
python3 - "$tmp/shown.record" "$tmp/out.record" "$recordings" <<'PY' || failed "the guide's working recording is not what the recorder prints"
import re, sys
shown = [l for l in open(sys.argv[1]).read().splitlines() if l.strip()]
printed = open(sys.argv[2]).read().splitlines()
recordings = int(sys.argv[3])
ok = bool(shown)
if not ok:
    print("the guide shows no output of a working recording")
for line in shown:
    pattern = re.compile(re.sub(r"[0-9]+", "[0-9]+", re.escape(line).replace(r"\ ", " ")) + r"\r?$")
    n = sum(1 for p in printed if pattern.match(p))
    if n < recordings:
        print(f"the guide's line is in {n} of {recordings} recordings' output: {line}")
        ok = False
sys.exit(0 if ok else 1)
PY

# An upgrade, as the guide tells it: the service stopped, the new programs copied over the old ones
# (here the installed files are cut short first, so that each one the step leaves out shows), the
# drivers registered again, the service started.
run_step stop
wait_state STOPPED || failed "the service did not stop"
installedPrograms=$(cd "$installed" && ls *.exe *.dll)
for f in $installedPrograms; do : >"$installed/$f"; done
run_step upgrade
for f in $installedPrograms; do
  from=$(ls "$pkg"/x64/"$f" "$pkg"/x86/"$f" 2>/dev/null | head -n 1)
  cmp -s "$from" "$installed/$f" || failed "the upgrade step did not replace $f"
done
run_step start
wait_state RUNNING || failed "the upgraded service is not running"
run_step stop
wait_state STOPPED || failed "the service did not stop"
run_step remove
grep -q "$service is removed." "$tmp/out.remove" || failed "-remove did not say the service is removed"
run_line "sc query $service" | grep -q STATE && failed "the service is still installed"
run_line "reg query HKLM\\SOFTWARE\\ASIO /s" | grep -q Zarvek && failed "a driver is still in the ASIO list"
[ $arch = x64 ] && run_line "reg query HKLM\\SOFTWARE\\ASIO /s /reg:32" | grep -q Zarvek &&
  failed "the 32-bit driver is still in the ASIO list"

echo >&7
exec 7>&-
for _ in $(seq 1 50); do kill -0 "$emulator" 2>/dev/null || break; sleep 0.1; done
kill -9 "$emulator" 2>/dev/null
wait "$emulator" 2>/dev/null
emulator=

bash "$root/scripts/wine-prefix.sh" "$prefix" stop
[ "$(listing)" = "$templateBefore" ] || {
  diff <(echo "$templateBefore") <(listing) | head -n 10
  failed "the run in the prefix changed files of the template it shares"
}
# du counts a file once, with the first folder that holds it: the second line is the prefix's own.
echo "disk: template and prefix: $(du -sh "$template" "$prefix" | cut -f1 | tr '\n' ' ')"
[ $fail -eq 0 ] && echo "the guide's steps on $arch: all OK"
exit $fail
