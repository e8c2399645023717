#!/bin/sh
# The link step of the Windows cross build, made by LLVM's linker (ld.lld, whose MinGW flavour
# takes the GNU linker's arguments) rather than by binutils' PE linker, which took some twenty
# times as long for each test program. Debian's mingw-w64 gcc runs the linker it was built with
# whatever -fuse-ld asks, so cmake/mingw-w64-x86_64.cmake has gcc start its passes through this
# script (-wrapper): its link pass, collect2, becomes ld.lld with the same arguments but those of
# the GNU linker's plugin (gcc's link-time optimisation, which this build does not use) and the
# linker choice; every other pass runs as it is.
#   mingw-lld-link.sh <ld.lld> <pass> <argument...>
lld=$1
pass=$2
shift 2
case ${pass##*/} in
  collect2*) ;;
  *) exec "$pass" "$@" ;;
esac
skip=
for arg do
  shift
  if [ -n "$skip" ]; then
    skip=
    continue
  fi
  case $arg in
    -plugin) skip=1 ;;
    -plugin-opt=* | -fuse-ld=*) ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "$lld" "$@"
