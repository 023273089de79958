#!/bin/bash
# Makes sure a Wine prefix exists and its server is running: wine-prefix.sh <prefix> [stop]
#
# Wine leaves wineserver, services.exe and explorer.exe running after a program ends. Started by a
# test, they would inherit the test's output pipe and ctest would wait for them; so they are
# started here, detached, with no inherited output, before any test runs.
#
# A fresh prefix takes 1.3 GB, nearly all of it the programs and libraries of Windows, which no run
# changes and most of which are copies of Wine's own files. So a prefix is made once per build folder,
# as a template ($VX_WINE_TEMPLATE, by default <build folder>/wineprefix-template, where the build
# folder is $VX_BUILD_DIR or build/), in which each such copy is replaced by a link to Wine's file
# (26 MB are left), and every prefix is a copy of the template in which its other large files (64 KiB
# and more, the registry excepted) are hard links to the template's: a few MB each. Everything Wine
# writes in place (registry, .ini files) and every small file is a copy of the prefix's own. Nothing
# runs in the template after its making. Wine rewrites its libraries in place only when it updates a
# prefix to another Wine version: its automatic update is turned off in these prefixes, and a
# template or a copy made by another version is made again before anything runs in it.
#
# Nothing is written outside the prefix: Wine's menu builder, which each start of a prefix runs and
# which puts menu entries and file types into the user's home folder, is switched off
# (WINEDLLOVERRIDES, here and in every script that runs a program in a prefix).
set -u
if [ $# -lt 1 ]; then
  echo "usage: scripts/wine-prefix.sh <prefix> [stop]" >&2
  exit 1
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=$(realpath -m "$1")
template=$(realpath -m "${VX_WINE_TEMPLATE:-${VX_BUILD_DIR:-$root/build}/wineprefix-template}")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

server_alive() {  # server_alive <prefix>
  local p
  for p in $(pgrep wineserver 2>/dev/null); do
    tr '\0' '\n' 2>/dev/null </proc/$p/environ | grep -qxF "WINEPREFIX=$1" && return 0
  done
  return 1
}

if [ "${2:-}" = stop ]; then
  # Ends every process of this prefix, and waits for the server itself to go. Without a server of
  # its own there is nothing to end, and wineserver would leave a file in the folder.
  server_alive "$prefix" || exit 0
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  WINEPREFIX=$prefix wineserver -w 2>/dev/null
  exit 0
fi

# Only what this script began itself is (re)made: a folder with other content (a user's own
# prefix, or anything else given by mistake) is never changed, and nothing is written beside it.
refuse_foreign() {  # refuse_foreign <folder>
  [ -e "$1" ] || return 0
  if [ ! -d "$1" ] || { [ ! -f "$1/.vx-ready" ] && [ ! -f "$1/.vx-creating" ] && [ -n "$(ls -A "$1" 2>/dev/null)" ]; }; then
    echo "wine-prefix.sh: $1 is not empty and was not made by this script; it is left as it is." >&2
    echo "  Give the path of an empty or missing folder (or of a prefix this script made)." >&2
    exit 1
  fi
}

wine_version=$(/usr/lib/wine/wine64 --version 2>/dev/null)
# Made by this Wine and finished.
current() { [ -f "$1/.vx-ready" ] && [ "$(cat "$1/.vx-wine" 2>/dev/null)" = "$wine_version" ]; }

# Empties a folder of ours and marks it as being made; the folder itself stays, since its lock is
# held on it.
begin_making() {  # begin_making <folder>
  rm -f "$1/.vx-ready"
  touch "$1/.vx-creating" || exit 1
  find "$1" -mindepth 1 -maxdepth 1 ! -name .vx-creating -exec rm -rf {} + || exit 1
}

finish_making() {  # finish_making <folder>
  echo "$wine_version" >"$1/.vx-wine"
  touch "$1/.vx-ready"
  rm -f "$1/.vx-creating"
}

# Each large file of the template that is a byte-for-byte copy of one of Wine's own Windows files
# becomes a link to that file.
link_wine_files() {
  local dirs f d
  dirs=$(ls -d /usr/lib/wine/*-windows /usr/lib/*/wine/*-windows 2>/dev/null)
  [ -n "$dirs" ] || return 0
  (cd "$template" && find . -type f -size +63k ! -name '*.reg' -print0) | while IFS= read -r -d '' f; do
    for d in $dirs; do
      if [ -f "$d/${f##*/}" ] && cmp -s "$template/$f" "$d/${f##*/}"; then
        ln -sf "$d/${f##*/}" "$template/$f"
        break
      fi
    done
  done
}

make_template() {
  refuse_foreign "$template"
  mkdir -p "$template" || exit 1
  (
    flock 7
    current "$template" && exit 0
    begin_making "$template"
    echo "creating the Wine prefix template $template (once per build folder)" >&2
    WINEPREFIX=$template wineboot -i </dev/null >/dev/null 2>&1 7<&- 9<&-
    WINEPREFIX=$template wineserver -w 7<&- 9<&-
    [ -f "$template/system.reg" ] || { echo "wine-prefix.sh: wineboot made no prefix in $template" >&2; exit 1; }
    link_wine_files
    # Wine would otherwise update a prefix in place after an upgrade, through the links.
    echo disable >"$template/.update-timestamp"
    finish_making "$template"
  ) 7<"$template" || exit 1
}

# The template's folders, small files and registry files copied, then its large files as hard
# links (copied too where the two folders lie on two file systems).
large() { find . -type f -size +63k ! -name '*.reg' "$@"; }
copy_template() {
  (
    flock -s 7
    current "$template" || exit 1
    cd "$template" || exit 1
    large -prune -o ! -name .vx-ready -print0 | tar --null --no-recursion -T - -cf - | (cd "$prefix" && tar -xpf -) || exit 1
    large -print0 | xargs -0 cp -l --parents -t "$prefix" 2>/dev/null ||
      large -print0 | xargs -0 cp -a --parents -t "$prefix" || exit 1
  ) 7<"$template"
}

refuse_foreign "$prefix"
mkdir -p "$prefix" || exit 1
exec 9<"$prefix"
flock 9
refuse_foreign "$prefix"
export WINEPREFIX=$prefix
if current "$prefix" && server_alive "$prefix"; then
  exit 0
fi
if ! current "$prefix"; then
  [ -f "$prefix/.vx-ready" ] && server_alive "$prefix" && { wineserver -k 9<&-; wineserver -w 9<&-; }
  begin_making "$prefix"
  echo "creating Wine prefix $prefix" >&2
  for attempt in 1 2; do
    make_template
    copy_template && break
    # The template was made again meanwhile, by another Wine: once more.
    [ $attempt -eq 2 ] && { echo "wine-prefix.sh: cannot copy the template $template into $prefix" >&2; exit 1; }
  done
  finish_making "$prefix"
fi
# fd 9 holds the lock: the long-lived processes must not inherit it.
wineserver -p </dev/null >/dev/null 2>&1 9<&-
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 9<&-
(setsid /usr/lib/wine/wine64 explorer.exe /desktop </dev/null >/dev/null 2>&1 9<&- &)
exit 0
