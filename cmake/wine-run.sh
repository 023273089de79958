#!/bin/bash
# Runs one Windows program under Wine: wine-run.sh <loader> <prefix> <program> [args...]
# The prefix is created and its background processes started on first use (see wine-prefix.sh),
# so ctest may be run directly on a build tree.
#
# The verdict is the program's own exit code: a crash or an unhandled exception is a Windows
# exception, which Wine turns into a non-zero code, and that fails the run whatever the program
# wrote before. Only a loader killed by a real signal (Wine's own end, told apart from an exit code
# by the wait status) is not the program's verdict: the program is run once more, and a second such
# end fails.
loader=$1
prefix=$(realpath -m "$2")   # Wine takes only an absolute prefix
shift 2
bash "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine-prefix.sh" "$prefix" >/dev/null || exit 1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A test program writes its report there (other programs ignore this); kept for the log only.
export GTEST_OUTPUT="xml:Z:${work//\//\\}\\report.xml"
for run in 1 2; do
  rm -f "$work/signal"
  perl -e '
    my $note = shift;
    system { $ARGV[0] } @ARGV;
    if ($? == -1) { print STDERR "wine-run: cannot start $ARGV[0]: $!\n"; exit 127; }
    if ($? & 127) {
      my $signal = $? & 127;
      if (open(my $f, ">", $note)) { print $f $signal; close($f); }
      exit 128 + $signal;
    }
    exit($? >> 8);' "$work/signal" "$loader" "$@"
  code=$?
  [ -s "$work/signal" ] || exit "$code"
  echo "wine-run: the Wine loader died by signal $(cat "$work/signal") (run $run of 2)" >&2
done
exit "$code"
