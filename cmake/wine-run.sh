#!/bin/sh
# wine-run.sh STATE_DIR PROGRAM [ARG...] - runs a program of the Windows build under wine for
# CTest (CMAKE_CROSSCOMPILING_EMULATOR). The wine prefix is a throwaway one made on first use in
# STATE_DIR (one per build directory, gone with it); wine's own messages are off, so the
# program's standard output and error and its exit status pass through unchanged.
set -eu
mkdir -p "$1"
state=$(cd "$1" && pwd) # wine takes only an absolute prefix
shift
export WINEPREFIX="$state/prefix" WINEDEBUG=-all HOME="${HOME:-$state}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" # no Mono, Gecko or menus
(
  flock 9 # tests start in parallel; one of them makes the prefix, the others wait for it
  if [ ! -f "$state/ready" ]; then
    rm -rf "$WINEPREFIX"
    wine wineboot --init >"$state/wineboot.log" 2>&1 || true # a broken prefix fails the tests
    wineserver --wait || true
    touch "$state/ready"
  fi
) 9>"$state/lock"
exec wine "$@"
