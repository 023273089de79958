#!/bin/bash
# Checks of the scripts that need neither a build nor Wine: scripts-test.sh
#  - the prefix scripts refuse a folder they did not make and leave it as it was, writing nothing
#    beside it either;
#  - stopping a prefix writes nothing into a folder without a running server;
#  - scripts/run-system.sh checks its arguments before it installs, builds or starts anything;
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
exit $fail
