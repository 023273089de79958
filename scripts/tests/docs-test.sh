#!/bin/bash
# Checks that the user's documents (docs/) say what the code does; no build or Wine needed:
#  - every settings key that the service's or the emulator's settings code reads or writes is named
#    in docs/settings.md; the keys are found in the sources of the two programs that read settings
#    (the files that read or write settings records), wherever the reader library itself lives;
#  - and the other way round, every key that a table of docs/settings.md lists (the tables whose
#    first column is "Key", under the service's file and under the emulator's) is one of that
#    program's keys: a key the program does not know would make it refuse the user's file;
#  - the example settings files are JSON, use only keys of the code, and stand in settings.md as
#    they are in docs/examples/;
#  - every log text that docs/running.md quotes (as `"..."`) is written by the programs' sources;
#  - the links between the documents and from the README lead to files that exist;
#  - every file that names scripts/tests/run-verdict.sh states the share of the ramp below which a
#    test fails a GAPS run as that file holds it.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
docs=${VX_DOCS_DIR:-$root/docs}
source "$root/scripts/tests/check.sh"

# Keys: L"Key" as an object's member (object[L"Key"]), as the first argument of a reader
# (object.Text(L"Key", ...)), after the object (ReadUnits(root, L"Key", ...)) or in a table of the
# keys a file may hold ({L"", L"Key"}, {kUnitObject, L"Key"}).
keys_of() {
  grep -ohE '\[L"[A-Za-z_][A-Za-z0-9_]*"\]|\.[A-Za-z]+\(L"[A-Za-z_][A-Za-z0-9_]*"|\([A-Za-z_]+, L"[A-Za-z_][A-Za-z0-9_]*"|\{[^{},]+, L"[A-Za-z_][A-Za-z0-9_]*"\}' "$1" |
    sed -E 's/.*L"([A-Za-z0-9_]+)".*/\1/' | sort -u
}
# The keys that the tables of settings.md list for one program: documented_keys <service|emulator>.
documented_keys() {
  awk -v want="$1" '
    /^## / { program = /^## The service.s file/ ? "service" : /^## The emulator.s file/ ? "emulator" : "" }
    /^\|/ {
      split($0, cell, "|")
      first = cell[2]
      gsub(/^ +| +$/, "", first)
      if (!inTable) { inTable = 1; keyTable = first == "Key" } 
      else if (keyTable && program == want && first !~ /^-+$/)
        while (match(first, /`[^`]+`/)) { print substr(first, RSTART + 1, RLENGTH - 2); first = substr(first, RSTART + RLENGTH) }
      next
    }
    { inTable = 0 }' "$docs/settings.md" | sort -u
}
all_keys=()
for program in service emulator; do
  files=$(grep -lE 'Serialize|SettingsObject' "$root/$program"/src/*.cpp 2>/dev/null)
  check "$program: settings sources found" [ -n "$files" ]
  program_keys=()
  for f in $files; do
    keys=$(keys_of "$f")
    check "${f#$root/}: keys found ($(echo $keys))" [ -n "$keys" ]
    for k in $keys; do
      all_keys+=("$k")
      program_keys+=("$k")
      check "docs/settings.md names the key $k of ${f#$root/}" grep -qF "\`$k\`" "$docs/settings.md"
    done
  done
  documented=$(documented_keys $program)
  check "docs/settings.md: keys documented for the $program found ($(echo $documented))" [ -n "$documented" ]
  for k in $documented; do
    check "docs/settings.md: the documented key $k is one the $program knows" \
      bash -c 'printf "%s\n" "${@:2}" | grep -qxF "$1"' _ "$k" "${program_keys[@]}"
  done
done

for example in "$docs"/examples/*.json; do
  name=${example#$docs/}
  check "$name is JSON" python3 -m json.tool "$example" >/dev/null
  used=$(python3 -c '
import json, sys
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            print(k); walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
walk(json.load(open(sys.argv[1])))' "$example" 2>/dev/null | sort -u)
  for k in $used; do
    check "$name: the key $k is one the code knows" bash -c 'printf "%s\n" "${@:2}" | grep -qxF "$1"' _ "$k" "${all_keys[@]}"
  done
  check "$name stands in docs/settings.md as it is" python3 -c '
import sys
sys.exit(0 if open(sys.argv[1]).read().strip() in open(sys.argv[2]).read() else 1)' "$example" "$docs/settings.md"
done

# Log texts quoted in running.md: each must be a literal of the sources.
sources=$(find "$root/lib" "$root/service/src" "$root/driver/src" "$root/emulator/src" -name '*.cpp' -o -name '*.h' 2>/dev/null)
quoted=$(grep -oE '`"[^"`]+"`' "$docs/running.md" | sed -E 's/^`"//; s/"`$//' | sort -u)
check "docs/running.md quotes log texts" [ -n "$quoted" ]
while IFS= read -r text; do
  [ -n "$text" ] || continue
  # shellcheck disable=SC2086
  check "the log text \"$text\" is in the sources" grep -qF -- "$text" $sources
done <<<"$quoted"

# Relative links of the documents and the README.
for doc in "$root/README.md" "$docs"/*.md; do
  for link in $(grep -oE '\]\([^)#:]+(#[^)]*)?\)' "$doc" | sed -E 's/^\]\(//; s/\)$//; s/#.*//'); do
    check "${doc#$root/}: the link $link leads to a file" [ -e "$(dirname "$doc")/$link" ]
  done
done
# The tests' bound on a GAPS run, where the README and the checks that apply it name it.
bound=$(sed -nE 's/^minRampShare=([0-9]+)$/\1/p' "$root/scripts/tests/run-verdict.sh")
check "scripts/tests/run-verdict.sh holds its bound (minRampShare)" [ -n "$bound" ]
# The file itself too (its header); not this check, which names the words it looks for.
naming=$(cd "$root" && { echo scripts/tests/run-verdict.sh; grep -lF 'run-verdict.sh' README.md docs/*.md scripts/*.sh \
  scripts/tests/*.sh tools/*.sh 2>/dev/null; } | grep -vxF scripts/tests/docs-test.sh | sort -u)
check "files that name run-verdict.sh found ($(echo $naming))" [ -n "$naming" ]
for f in $naming; do
  check "$f states the bound of run-verdict.sh, $bound%" grep -qF "$bound%" "$root/$f"
  # The words that stood for other bounds.
  check "$f gives it no other words ($(grep -noE 'nearly all of the ramp|at least half|fills most|[0-9]+% and more' "$root/$f" | tr '\n' ' '))" \
    bash -c '! grep -qE "nearly all of the ramp|at least half|fills most|[0-9]+% and more" "$1"' _ "$root/$f"
done
exit $fail
