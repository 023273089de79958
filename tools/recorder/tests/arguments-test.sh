#!/bin/bash
# The recorder's command line against the run command's: arguments-test.sh <loader> <prefix>
# <vxrecord.exe> <run-system.sh>. Every length that run-system.sh accepts (its usage names the
# range) is one the recorder records, and the lengths just outside it are refused by both; the
# recorder is given a driver library that does not exist, so that it ends right after its
# arguments: a length it takes ends with "no driver" (2), one it refuses with 1 and says why.
set -u
loader=$1 prefix=$2 recorder=$3 runSystem=$4
runner=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/cmake/wine-run.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/tests/check.sh"

read -r low high < <(bash "$runSystem" --help | sed -nE 's/.*a whole number from ([0-9]+) to ([0-9]+).*/\1 \2/p')
check "run-system.sh --help names its range of seconds (${low:-?} to ${high:-?})" [ -n "${high:-}" ]
[ -n "${high:-}" ] || exit 1
missing="Z:${tmp//\//\\}\\no-driver.dll"
# <seconds> <taken|refused>
while read -r seconds expected; do
  timeout 60 bash "$runner" "$loader" "$prefix" "$recorder" "$seconds" "Z:${tmp//\//\\}\\out.wav" "$missing" \
    >"$tmp/out" 2>&1
  code=$?
  said=$(tr -d '\r' <"$tmp/out" | head -n 3 | tr '\n' ' ')
  if [ "$expected" = taken ]; then
    check "vxrecord $seconds: taken (exit 2 for the missing driver, got $code: $said)" [ $code -eq 2 ]
  else
    check "vxrecord $seconds: refused (exit 1, got $code: $said)" [ $code -eq 1 ]
    check "vxrecord $seconds: says which lengths it takes" grep -q "seconds must be" "$tmp/out"
  fi
done <<CASES
$low taken
$high taken
$((high - 1)) taken
$((low - 1)) refused
$((high + 1)) refused
CASES
exit $fail
