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
exec "$loader" "$@"
