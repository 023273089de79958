#!/bin/bash
# Makes sure a Wine prefix exists and its server is running: wine-prefix.sh <prefix> [stop]
#
# Wine leaves wineserver, services.exe and explorer.exe running after a program ends. Started by a
# test, they would inherit the test's output pipe and ctest would wait for them; so they are
# started here, detached, with no inherited output, before any test runs.
set -u
prefix=$(realpath -m "$1")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

if [ "${2:-}" = stop ]; then
  # Ends every process of this prefix, and waits for the server itself to go.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  exit 0
fi

server_alive() {
  local p
  for p in $(pgrep wineserver 2>/dev/null); do
    tr '\0' '\n' 2>/dev/null </proc/$p/environ | grep -qxF "WINEPREFIX=$prefix" && return 0
  done
  return 1
}

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.vx-ready" ] && server_alive; then
  exit 0
fi
if [ ! -f "$prefix/.vx-ready" ]; then
  # Only what this script began itself is started again from nothing: a folder with other content
  # (a user's own prefix, or anything else given by mistake) is never deleted.
  if [ -d "$prefix" ] && [ ! -f "$prefix/.vx-creating" ] && [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
    echo "wine-prefix.sh: $prefix is not empty and was not made by this script; it is left as it is." >&2
    echo "  Give the path of an empty or missing folder (or of a prefix this script made)." >&2
    exit 1
  fi
  rm -rf "$prefix"
  mkdir -p "$prefix" && touch "$prefix/.vx-creating" || exit 1
  echo "creating Wine prefix $prefix" >&2
  wineboot -i </dev/null >/dev/null 2>&1 9>&-
  wineserver -w 9>&-
fi
# fd 9 holds the lock: the long-lived processes must not inherit it.
wineserver -p </dev/null >/dev/null 2>&1 9>&-
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 9>&-
(setsid /usr/lib/wine/wine64 explorer.exe /desktop </dev/null >/dev/null 2>&1 9>&- &)
touch "$prefix/.vx-ready"
rm -f "$prefix/.vx-creating"
exit 0
