#!/bin/sh
# Runs a program of the Windows cross build under Wine: the emulator of
# cmake/mingw-w64-x86_64.cmake, for the test listings the build makes and for ctest. The prefix
# must be named (scripts/test-windows makes a fresh one), or Wine would make and use ~/.wine.
# Wine's own messages, its menu builder, and its attempts to install Mono and Gecko stay off.
: "${WINEPREFIX:?WINEPREFIX must name a Wine prefix (scripts/test-windows makes one)}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=d"
# Wine reads this machine's file names in the character set of the locale it is started in: in
# the C locale a name beyond ASCII would reach the program changed. A test of what a person in
# such a locale meets names it in MORVANE_WINE_LOCALE.
export LC_ALL="${MORVANE_WINE_LOCALE:-C.UTF-8}"

# A caller that talks to the program over its standard streams (an end-to-end test's MCP client)
# sets MORVANE_WINE_CONVERSE and has them as they are.
if [ -n "${MORVANE_WINE_CONVERSE:-}" ]; then
  exec /usr/lib/wine/wine64 "$@"
fi

# Otherwise the program writes into files, passed on once it has ended. A program that starts a
# console or shows a window has Wine start its console host or desktop process, which keep the
# program's output handles and outlive it: given ctest's pipes, they would keep ctest waiting for
# the end of the output until the test's time ran out.
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
status=0
/usr/lib/wine/wine64 "$@" >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
