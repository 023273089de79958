#!/bin/bash
# Runs one Windows program under Wine: wine-run.sh <loader> <prefix> <program> [args...]
# The prefix is created and its background processes started on first use (see wine-prefix.sh),
# so ctest may be run directly on a build tree.
loader=$1
prefix=$(realpath -m "$2")   # Wine takes only an absolute prefix
shift 2
bash "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine-prefix.sh" "$prefix" >/dev/null || exit 1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# A test program writes its report where the verdict can read it (other programs ignore this).
report=$(mktemp -d)
trap 'rm -rf "$report"' EXIT
export GTEST_OUTPUT="xml:Z:${report//\//\\}\\report.xml"
"$loader" "$@"
bash "$(dirname "${BASH_SOURCE[0]}")/wine-verdict.sh" $? "$report/report.xml"
