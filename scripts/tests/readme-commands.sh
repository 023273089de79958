#!/bin/bash
# Runs every command line that the README files show, as written, from the repository's root, with
# a short argument where it takes one: readme-commands.sh [--list]
#
# A command line is a shown code line (indented block or fenced block) or an inline code text that
# begins with "bash " or "ctest ". Optional parts in brackets are left out; texts with <placeholders>
# are usage patterns, not commands. Each command must end with exit code 0 (the run command also
# with its verdict GAPS while the ramp fills at least 20% of the audio: scripts/tests/run-verdict.sh;
# the verdict is shown), must write nothing into the home folder (each runs with an empty one of its
# own, which must stay empty: no ~/.wine, no menu entries of Wine's) and, except a bare ctest (whose
# README line says how to end its prefix's processes afterwards), must leave no Wine server of its
# own running. The CI command itself is not run (this check is part of it).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root" || exit 1

# Short arguments, by the command they follow (an extended regular expression on the command).
short_args() {
  case $1 in
    *run-system.sh) echo "1" ;;
    *scale-bench.sh) echo "-s 2 1" ;;
    *scripts/test.sh) echo "-R json_test" ;;
    "ctest --test-dir "*) echo "-R json_test" ;;
    *scripts/build.sh) echo "x64" ;;
    *json_bench.exe) echo "0.02" ;;
    *network_udp_bench.exe) echo "0.1 1" ;;
    *network_rtppacket_bench.exe) echo "1000" ;;
    *network_syncmanager_bench.exe) echo "0.5" ;;
    *exproc_mailbox_bench.exe) echo "100" ;;
    *service_logflood_bench.exe) echo "1" ;;
    *) echo "" ;;
  esac
}

commands() {
  local file line fenced
  while IFS= read -r file; do
    fenced=no
    while IFS= read -r line; do
      case $line in
        '```'*) [ $fenced = no ] && fenced=yes || fenced=no; continue ;;
      esac
      if [ $fenced = yes ] || [[ $line =~ ^\ \ \ \ [^\ -] ]]; then
        echo "$line"
      else
        grep -oE '`(bash|ctest) [^`]*`' <<<"$line" | tr -d '`'
      fi
    done <"$file"
  done < <(find . -name README.md -not -path './build/*' -not -path './.git/*' | sort)
}

list=()
while IFS= read -r c; do
  c=$(sed -E 's/\[[^]]*\]//g; s/[[:space:]]+/ /g; s/^ //; s/ $//' <<<"$c")
  [ -n "$c" ] || continue
  case $c in
    *'<'*'>'*) continue ;;           # a usage pattern
    "bash .ci/run") continue ;;      # the CI itself, which runs this check
  esac
  [[ $c =~ ^(bash|ctest|[A-Z_]+=) ]] || continue
  args=$(short_args "$c")
  full="$c${args:+ $args}"
  printf '%s\n' "${list[@]}" | grep -qxF -- "$full" || list+=("$full")
done < <(commands)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${list[@]}"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$root/scripts/tests/run-verdict.sh"
# Wine servers of prefixes in this clone or in the command's home folder. The server's process is
# named after its architecture (wineserver64, wineserver32), the script that starts it wineserver.
servers() {
  local p env
  for p in $(pgrep -x 'wineserver(32|64)?' 2>/dev/null); do
    env=$(tr '\0' '\n' 2>/dev/null </proc/$p/environ | sed -n 's/^WINEPREFIX=//p')
    case $env in "$root"/*|"$tmp"/*) echo "$p $env" ;; esac
  done | sort
}

fail=0
n=0
for c in "${list[@]}"; do
  n=$((n + 1))
  home=$tmp/home$n
  mkdir -p "$home"
  before=$(servers)
  echo "== $c"
  start=$(date +%s)
  HOME=$home timeout 900 bash -c "$c" >"$tmp/out$n" 2>&1 </dev/null
  code=$?
  took=$(($(date +%s) - start))
  problems=()
  # The run command's verdict GAPS (11) is what it measured: the run worked and the recording lists
  # its discontinuities, which a loaded machine causes. It is shown, and passes while the ramp fills
  # at least 20% of the audio (scripts/tests/run-verdict.sh).
  if [[ $c == *run-system.sh* ]]; then
    verdict=$(grep '^system run: ' "$tmp/out$n" | tail -n 1)
    echo "  $verdict"
    [ $code -eq 11 ] && acceptable_run "$code" "$verdict" && code=0
  fi
  [ $code -eq 0 ] || problems+=("exit code $code")
  written=$(cd "$home" && find . -mindepth 1 | sort | head -n 20 | tr '\n' ' ')
  [ -z "$written" ] || problems+=("wrote into the home folder: $written")
  # A server ends by itself a few seconds after its last program: give it ten.
  for _ in $(seq 1 100); do
    left=$(comm -13 <(echo "$before") <(servers))
    [ -z "$left" ] && break
    sleep 0.1
  done
  [ -z "$left" ] || [[ $c == "ctest "* ]] || problems+=("left a Wine server running: $left")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok ($took s)"
  else
    tail -n 20 "$tmp/out$n"
    echo "FAIL: ${problems[*]}"
    fail=1
  fi
done
echo "$n README commands run"
exit $fail
