#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal build, then one under the address and
# undefined-behaviour sanitizers. Then the man pages are checked and the Debian package is built,
# linted and tried; short fuzz runs follow where clang's libFuzzer is present. Installs what it
# lacks first (tools/ensure-deps.sh). JOBS caps the parallel jobs (default: every core).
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
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DUSERDESC_SANITIZE=ON

tools/package-check.sh

if [ -x fuzz/run-fuzz.sh ]; then
  fuzz/run-fuzz.sh short
fi

total=$(cat "$logs"/*.log | sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' |
  awk '{ s += $1 } END { print s + 0 }')
echo "tests: $total passed, 0 failed"
