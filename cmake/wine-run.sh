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
# the C locale a name beyond ASCII would reach the program changed.
export LC_ALL=C.UTF-8
# The prefix has one Credential Manager, which every test process shares: each keeps to a namespace
# of its own (builds with test hooks only), as its children do, so tests running at once never
# meet each other's records.
export MORVANE_TEST_CREDENTIAL_NAMESPACE="${MORVANE_TEST_CREDENTIAL_NAMESPACE:-test-$$-$(date +%s%N)/}"
exec /usr/lib/wine/wine64 "$@"
