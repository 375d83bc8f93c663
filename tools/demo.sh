#!/usr/bin/env bash
# Builds the tools into build/, makes the sample board from tools/sample.board in a fresh
# directory under out/ and shows it; then hands the board to the tools' own demo steps. Installs
# what it lacks first (tools/ensure-deps.sh); a new build directory is made without the tests,
# so GoogleTest is not needed.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/generator.sh
tools/ensure-deps.sh demo
pick_build_dir "${BUILD_DIR:-build}"
build=$build_dir

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" >/dev/null
else
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target veldra quorbin mkboard

mkdir -p out
board=$(mktemp -d "$PWD/out/board-XXXXXX")
"$build/tools/mkboard" --recipe tools/sample.board "$board"

echo
echo "== board files in $board"
ls -l "$board"
echo
echo "== first user record of USER.BBS (240 bytes: name at 0, owner key at 108, size code at 161,"
echo "   description offset at 236)"
od -A d -t x1z -N 240 -v "$board/USER.BBS"
echo
echo "== the start of USER.EXT (signature \"M!\", then blocks: owner key, block word, text)"
od -A d -t x1z -N 128 -v "$board/USER.EXT"

for step in tools/demo-veldra.sh tools/demo-quorbin.sh; do
  if [ -x "$step" ]; then
    echo
    echo "== $step"
    "$step" "$build" "$board"
  fi
done
