#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal build, then one under the address and
# undefined-behaviour sanitizers. Then the man pages are checked and the Debian package is built,
# linted and tried; then the Windows builds, with their tests under wine, the same scenario run
# by both builds (tools/same-bytes.sh) and the Windows zip checked; short fuzz runs follow
# where clang's libFuzzer is present. Installs what it lacks first (tools/ensure-deps.sh). JOBS
# caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/generator.sh
tools/ensure-deps.sh tests
jobs=${JOBS:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_suite() { # build dir, extra cmake options...
  pick_build_dir "$1"
  shift
  cmake -S . -B "$build_dir" "${generator[@]}" -DBUILD_TESTING=ON -DUSERDESC_WERROR=ON "$@" >/dev/null
  cmake --build "$build_dir" -j"$jobs"
  ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" | tee "$logs/$(basename "$build_dir").log"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
linux_build=$build_dir
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DUSERDESC_SANITIZE=ON

tools/package-check.sh

# The Windows builds (mingw-w64), their tests under wine; then the tests skipped there, and why.
run_windows() { # preset
  pick_build_dir "build-$1"
  # The presets name Ninja; where it is missing, CMake's default generator stands in.
  local gen=("${generator[@]}")
  command -v ninja >/dev/null 2>&1 || gen=(-G "Unix Makefiles")
  [ -f "$build_dir/CMakeCache.txt" ] && gen=()
  cmake --preset "$1" -B "$build_dir" "${gen[@]}" -DUSERDESC_WERROR=ON >/dev/null
  cmake --build "$build_dir" -j"$jobs"
  ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" | tee "$logs/$(basename "$build_dir").log"
  awk -v build="$1" '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
    skip { print "  skipped on " build ": " name ": " $0; skip = 0 }
    /: Skipped$/ { skip = 1 }
    /^not run: / { print "  skipped on " build ": " name ": " $0 }' \
    "$build_dir/Testing/Temporary/LastTest.log"
}
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && command -v wine >/dev/null 2>&1; then
  run_windows windows
  windows_build=$build_dir
  # The same scenario with both builds: the same bytes, exit codes and output.
  tools/same-bytes.sh "$linux_build" "$windows_build"
  packaging/check-zip.sh "$windows_build"
  run_windows windows-x86
  packaging/check-zip.sh "$build_dir"
else
  echo "skipped: the Windows builds (no mingw-w64 or wine here)"
fi

if [ -x fuzz/run-fuzz.sh ]; then
  fuzz/run-fuzz.sh short
fi

total=$(cat "$logs"/*.log | sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' |
  awk '{ s += $1 } END { print s + 0 }')
echo "tests: $total passed, 0 failed"
