#!/bin/bash
# Checks of the scripts that need neither a build nor Wine: scripts-test.sh
#  - the prefix scripts refuse a folder they did not make and leave it as it was, writing nothing
#    beside it either;
#  - stopping a prefix writes nothing into a folder without a running server;
#  - scripts/run-system.sh checks its arguments before it installs, builds or starts anything;
#  - tools/recorder/scan-wav.py says what it found, or why it found nothing, for every kind of file;
#  - scripts/log-window.sh takes the lines of a log between the recorder's start and end, no others;
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$root/scripts/tests/check.sh"

# A user's own folder (a prefix of theirs, or anything else) given to the prefix scripts.
for script in "scripts/wine-prefix.sh" "cmake/wine-run.sh /bin/true"; do
  folder=$tmp/own
  mkdir -p "$folder/drive_c"
  echo keep >"$folder/drive_c/user-file"
  # shellcheck disable=SC2086
  (cd "$root" && timeout 60 bash $script "$folder" x.exe) >"$tmp/out" 2>&1
  code=$?
  check "${script%% *} refuses a folder it did not make (exit $code)" [ $code -ne 0 ]
  check "${script%% *} says why" grep -q "not empty and was not made by this script" "$tmp/out"
  check "${script%% *} leaves the folder as it was" [ "$(cat "$folder/drive_c/user-file" 2>/dev/null)" = keep ]
  check "${script%% *} writes nothing beside it ($(ls -A "$tmp" | tr '\n' ' '))" [ "$(ls -A "$tmp" | sort | tr '\n' ' ')" = "out own " ]
  rm -rf "$folder"
done

# Stopping a prefix that has no server running: a user's folder, an empty one, a missing one.
for kind in own empty missing; do
  folder=$tmp/stop-$kind
  case $kind in
    own) mkdir -p "$folder/drive_c" && echo keep >"$folder/drive_c/user-file" ;;
    empty) mkdir -p "$folder" ;;
  esac
  before=$(cd "$tmp" && find . -path ./out -prune -o -print | sort)
  timeout 60 bash "$root/scripts/wine-prefix.sh" "$folder" stop >"$tmp/out" 2>&1
  code=$?
  after=$(cd "$tmp" && find . -path ./out -prune -o -print | sort)
  check "wine-prefix.sh <$kind folder> stop: exit 0 (got $code)" [ $code -eq 0 ]
  check "wine-prefix.sh <$kind folder> stop: nothing written ($(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' '))" \
    [ "$before" = "$after" ]
  rm -rf "$folder"
done

# Wrong command lines: refused at once, before anything is made (the build folder stays absent).
for args in "foo" "-3" "0" "3601" "1.5" "5 x65" "x86 5" "5 x64 extra" "99999" "x64 x86" "x86 x64" "x64 x64"; do
  build=$tmp/build
  # shellcheck disable=SC2086
  VX_BUILD_DIR=$build timeout 20 bash "$root/scripts/run-system.sh" $args >"$tmp/out" 2>&1
  code=$?
  check "run-system.sh $args: exit 1 (got $code)" [ $code -eq 1 ]
  check "run-system.sh $args: usage shown" grep -q "^usage: scripts/run-system.sh" "$tmp/out"
  check "run-system.sh $args: nothing made" [ ! -e "$build" ]
done
for args in "--help" "-h"; do
  VX_BUILD_DIR=$tmp/build timeout 20 bash "$root/scripts/run-system.sh" $args >"$tmp/out" 2>&1
  code=$?
  check "run-system.sh $args: exit 0 (got $code)" [ $code -eq 0 ]
  check "run-system.sh $args: usage shown" grep -q "^usage: scripts/run-system.sh" "$tmp/out"
  check "run-system.sh $args: nothing made" [ ! -e "$tmp/build" ]
done

# A recording's moments and a log's lines between them: the host's start before, its stop after, a
# line of each edge, and the Windows line ends of the programs' logs.
source "$root/scripts/log-window.sh"
printf '%s\r\n' 'Zarvek ASIO Sound Card: 2 inputs, 2 outputs, 960 frames per half, 48000 Hz' \
  'recording from 2026/12/13 09:30:12.345 to 2026/12/13 09:30:17.350' 'recorded 5.00 s of 5.00 s asked' >"$tmp/recorder.log"
printf '%s\r\n' '2026/12/13 09:30:11.900 @ 00000130 @ u.RtpManager.Recv.0: Stream ERROR (the host starts)' \
  '2026/12/13 09:30:12.344 @ 00000130 @ u.RtpManager.Recv.0: Stream ERROR (a moment before)' \
  '2026/12/13 09:30:12.345 @ 00000130 @ u.RtpManager.Recv.0: Stream ERROR (at the start)' \
  '2026/12/13 09:30:14.000 @ 00000130 @ u.RtpManager: Stream ERROR. SeqNumPos=7' \
  '2026/12/13 09:30:17.350 @ 00000130 @ u.RtpManager.Recv.0: Stream ERROR (at the end)' \
  '2026/12/13 09:30:17.351 @ 00000130 @ u.RtpManager.Recv.0: Stream ERROR (the host stops)' \
  '2026/12/13 09:31:02.000 @ 00000130 @ u.RtpManager.Recv.0: Stream ERROR (much later)' >"$tmp/service.log"
window=$(recording_window "$tmp/recorder.log" | tr '\n' '|')
check "recording_window: the recorder's moments ($window)" [ "$window" = "2026/12/13 09:30:12.345|2026/12/13 09:30:17.350|" ]
inside=$(log_window "$tmp/service.log" "2026/12/13 09:30:12.345" "2026/12/13 09:30:17.350" | sed -E 's/.*Stream ERROR//' | tr '\n' '|')
check "log_window: the lines from start to end, both included, no CR ($inside)" \
  [ "$inside" = " (at the start)|. SeqNumPos=7| (at the end)|" ]
check "recording_window: nothing for a recorder that did not record" [ -z "$(recording_window "$tmp/service.log")" ]

# scan-wav.py on small recordings made here: what it prints for each, and its exit code. A 32-bit
# float WAV of the emulated unit's ramp on two channels, optionally with a hole of zeros or all silent.
wav() {  # wav <file> <frames> <kind: ramp|hole|silent|left-only>
  python3 - "$@" <<'PY'
import struct, sys
path, frames, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = bytearray()
for i in range(frames):
    v = 0.0 if kind == "silent" or (kind == "hole" and 400 <= i < 500) else (i % 192 + 1) / 192
    data += struct.pack("<ff", v, 0.0 if kind == "left-only" else v)
head = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 3, 2, 48000, 48000 * 8, 8, 32,
                   b"data", len(data))
open(path, "wb").write(head + data)
PY
}
scan=$root/tools/recorder/scan-wav.py
wav "$tmp/ramp.wav" 960 ramp
wav "$tmp/hole.wav" 960 hole
wav "$tmp/silent.wav" 960 silent
wav "$tmp/left.wav" 960 left-only
printf 'not a recording\n' >"$tmp/text.wav"
head -c 30 "$tmp/ramp.wav" >"$tmp/short.wav"
# <arguments> | exit code | a text the output must hold (an extended regular expression)
while IFS='|' read -r args code want; do
  # shellcheck disable=SC2086
  (cd "$tmp" && timeout 20 python3 "$scan" $args) >"$tmp/out" 2>&1
  got=$?
  check "scan-wav.py $args: exit $code (got $got)" [ $got -eq "$code" ]
  check "scan-wav.py $args: says /$want/ ($(head -c 300 "$tmp/out" | tr '\n' ' '))" grep -qE -- "$want" "$tmp/out"
  check "scan-wav.py $args: no traceback" bash -c '! grep -q Traceback "$1"' _ "$tmp/out"
done <<'CASES'
|2|^usage: scan-wav.py <recording.wav>
--help|0|^usage: scan-wav.py <recording.wav>
ramp.wav|0|ramp.wav: 960 frames at 48000 Hz, audio began at frame 0; ch0: 0 zero runs \(0 frames\), 0 breaks; ch1: 0 zero runs \(0 frames\), 0 breaks$
hole.wav|0|ch0: 1 zero runs \(100 frames\), 0 breaks; ch1: 1 zero runs \(100 frames\), 0 breaks$
silent.wav|0|silent.wav: 960 frames at 48000 Hz, silence only: every sample of every channel is 0$
left.wav|0|ch0: 0 zero runs \(0 frames\), 0 breaks; ch1: silent$
text.wav|1|^scan-wav.py: text.wav: not a WAV file
short.wav|1|^scan-wav.py: short.wav: not a 32-bit float WAV file
missing.wav|1|^scan-wav.py: missing.wav: cannot be read
text.wav ramp.wav|1|ramp.wav: 960 frames
CASES
exit $fail
