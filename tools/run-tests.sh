#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal build, then one under the address and
# undefined-behaviour sanitizers. Short fuzz runs follow where clang's libFuzzer is present.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSERDESC_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

if [ -x fuzz/run-fuzz.sh ]; then
  fuzz/run-fuzz.sh short
fi
