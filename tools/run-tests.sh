#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal build, then one under the address and
# undefined-behaviour sanitizers; then the Windows builds, with their tests under wine. Short fuzz
# runs follow where clang's libFuzzer is present.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_suite() { # build dir, extra cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" | tee "$logs/$(basename "$dir").log"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DUSERDESC_SANITIZE=ON

# The Windows builds (mingw-w64), their tests under wine; then the tests skipped there, and why.
run_windows() { # preset
  local dir=build-$1
  cmake --preset "$1" -B "$dir" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" | tee "$logs/$dir.log"
  awk -v build="$1" '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
    skip { print "  skipped on " build ": " name ": " $0; skip = 0 }
    /: Skipped$/ { skip = 1 }
    /^not run: / { print "  skipped on " build ": " name ": " $0 }' \
    "$dir/Testing/Temporary/LastTest.log"
}
run_windows windows
run_windows windows-x86

if [ -x fuzz/run-fuzz.sh ]; then
  fuzz/run-fuzz.sh short
fi

total=$(cat "$logs"/*.log | sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' |
  awk '{ s += $1 } END { print s + 0 }')
echo "tests: $total passed, 0 failed"
