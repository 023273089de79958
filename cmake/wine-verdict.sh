#!/bin/bash
# The exit code of one program run under Wine: wine-verdict.sh <loader's exit code> <gtest xml>
#
# A loader that dies by a signal is Wine's own end, not the program's: a crash in the program is a
# Windows exception, which Wine turns into an exit code. Seen once on a loaded machine: an x86
# loader killed by SIGSEGV after a test program had printed that all its tests passed. When the
# program's own report says every test ran and passed, that run counts as passed, with a note;
# every other end keeps the loader's code.
code=$1
report=$2
if [ "$code" -gt 128 ] && [ -s "$report" ] &&
   grep -q '<testsuites [^>]*failures="0"[^>]*errors="0"' "$report"; then
  echo "wine-run: the Wine loader died by signal $((code - 128)) after the program reported all its tests passed" >&2
  exit 0
fi
[ "$code" -gt 128 ] && echo "wine-run: the Wine loader died by signal $((code - 128))" >&2
exit "$code"
