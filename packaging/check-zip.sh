#!/usr/bin/env bash
# check-zip.sh WINDOWS_BUILD - makes the Windows zip in the build directory (cpack) and checks it:
# exactly the two programs and the guides in one folder, every guide with CR LF line ends and no
# bare line feed, the programs importing only Windows' own DLLs and, under wine, showing their
# syntax screens. Skipped where unzip is not installed.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 WINDOWS_BUILD" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
command -v unzip >/dev/null 2>&1 || { echo "zip check skipped: unzip is not installed"; exit 0; }
fail() {
  echo "zip check FAILED: $*" >&2
  exit 1
}

# What the zip packs is built first: cpack takes the build tree as it stands.
cmake --build "$build" --target veldra quorbin crlf_guides >/dev/null || fail "the build"
(cd "$build" && cpack -G ZIP >cpack-zip.log 2>&1) || { cat "$build/cpack-zip.log"; fail "cpack"; }
zip=$(ls "$build"/userdesc-*-win*.zip)
top=$(basename "$zip" .zip)
echo "== zip: $(basename "$zip")"
unzip -l "$zip"
guides=(README.md docs/veldra.md docs/quorbin.md docs/recovery.md copyright.txt)
want=$(printf '%s\n' veldra.exe quorbin.exe docs/ "${guides[@]}" | sed "s|^|$top/|" | LC_ALL=C sort)
got=$(unzip -Z1 "$zip" | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "the zip holds $(tr '\n' ' ' <<<"$got"), not $(tr '\n' ' ' <<<"$want")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
for guide in "${guides[@]}"; do
  f=$work/$top/$guide
  [ -s "$f" ] || fail "$guide is empty"
  LC_ALL=C awk '!/\r$/ { bad = 1 } END { exit bad }' "$f" || fail "$guide has a line not ended by CR LF"
done
cmp -s <(tr -d '\r' <"$work/$top/README.md") "$root/README.md" || fail "README.md is not the README"

objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$build/CMakeCache.txt")
"$root/cmake/check-imports.sh" "$objdump" "$work/$top/veldra.exe" "$work/$top/quorbin.exe" ||
  fail "a program imports a DLL that is not Windows' own"
if command -v wine >/dev/null 2>&1 && [ -d "$build/wine" ]; then
  for program in veldra quorbin; do
    out=$("$root/cmake/wine-run.sh" "$build/wine" "$work/$top/$program.exe" '-?' | tr -d '\r') ||
      fail "$program.exe -? did not end with 0"
    case $out in *"Done! (0 - Normal Exit)"*) ;; *) fail "$program.exe -? printed: $out" ;; esac
  done
fi
echo "zip check: $(basename "$zip") holds the two programs and the guides as CR LF text"
