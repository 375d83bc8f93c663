#!/usr/bin/env bash
# Builds everything into build/, makes the sample board from tools/sample.board in a fresh
# directory under out/ and shows it; then hands the board to the tools' own demo steps.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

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
