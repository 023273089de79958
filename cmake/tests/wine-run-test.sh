#!/bin/bash
# The test runner's verdicts, through the real runner: wine-run-test.sh <loader> <prefix> <probe.exe>
#  - the program's own end is the verdict: exit 0 passes; exit 1, a page fault, and an exception
#    after a passing report fail;
#  - a loader killed by a signal runs the program once more: a second run that passes passes, a
#    second death fails; an exit code that merely looks like a signal (139) is the program's own.
set -u
loader=$1 prefix=$2 probe=$3
runner=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/wine-run.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/tests/check.sh"
not() { ! "$@"; }
outcome() { [ "$1" -eq 0 ] && echo pass || echo fail; }

printf '%-14s %-8s %-8s %s\n' "program ends" expected verdict "exit code"
while read -r how expected; do
  timeout 120 bash "$runner" "$loader" "$prefix" "$probe" "$how" >"$tmp/out" 2>&1
  code=$?
  printf '%-14s %-8s %-8s %s\n' "$how" "$expected" "$(outcome $code)" "$code"
  check "$how: $expected" [ "$(outcome $code)" = "$expected" ]
done <<'CASES'
exit0 pass
exit1 fail
pagefault fail
report-throw fail
report-raise fail
CASES

# Stand-in loaders: one killed by SIGSEGV on its first run only, one on every run, one that exits 139.
cat >"$tmp/dies-once" <<LOADER
#!/bin/bash
if [ ! -e "$tmp/died" ]; then touch "$tmp/died"; kill -SEGV \$\$; fi
exec "$loader" "\$@"
LOADER
cat >"$tmp/dies-always" <<'LOADER'
#!/bin/bash
kill -SEGV $$
LOADER
cat >"$tmp/exits-139" <<'LOADER'
#!/bin/bash
echo ran >>"$(dirname "$0")/runs"
exit 139
LOADER
chmod +x "$tmp/dies-once" "$tmp/dies-always" "$tmp/exits-139"
while read -r stand_in how expected note; do
  rm -f "$tmp/died"
  timeout 120 bash "$runner" "$tmp/$stand_in" "$prefix" "$probe" "$how" >"$tmp/out" 2>&1
  code=$?
  check "$stand_in loader, program $how: $expected (exit $code)" [ "$(outcome $code)" = "$expected" ]
  if [ "$note" = yes ]; then
    check "$stand_in: the loader's death is named" grep -q "Wine loader died by signal 11" "$tmp/out"
  else
    check "$stand_in: no death is claimed" not grep -q "died by signal" "$tmp/out"
  fi
done <<'CASES'
dies-once exit0 pass yes
dies-once exit1 fail yes
dies-always exit0 fail yes
exits-139 exit0 fail no
CASES
check "an exit code of 139 is not run again" [ "$(wc -l <"$tmp/runs")" -eq 1 ]
exit $fail
