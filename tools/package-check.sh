#!/usr/bin/env bash
# package-check.sh - builds the packages as a distribution would and tries what they hold: the
# source tarball, built from its own tree with the tests switched off and GoogleTest and Benchmark
# out of reach, with Debian's hardening flags; the .deb from that build, linted (no error, no
# warning), unpacked, its man pages checked and both programs run on a sample board.
# Everything is left in build-pkg/ for a look afterwards. Skipped where dpkg or lintian is absent.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags lintian; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "package check skipped: $tool is not installed"
        exit 0
    fi
done
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

work=$PWD/build-pkg
rm -rf "$work"
mkdir -p "$work"
step() { echo "== package: $*"; }
fail() {
    echo "package check FAILED: $*" >&2
    exit 1
}

step "source tarball"
cmake -S . -B "$work/configure" "${generator[@]}" -DBUILD_TESTING=OFF >/dev/null
(cd "$work/configure" && cpack --config CPackSourceConfig.cmake >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "the source tarball"; }
tarball=$(ls "$work"/configure/userdesc-*.tar.gz)
tar -xzf "$tarball" -C "$work"
src=$(ls -d "$work"/userdesc-*/)
for f in CMakeLists.txt README.md docs/man/veldra.1 packaging/deb/copyright tools/sample.board; do
    [ -f "$src/$f" ] || fail "the source tarball lacks $f"
done
if tar -tzf "$tarball" | grep -E '/(build[^/]*|out|\.git)(/|$)'; then
    fail "the source tarball holds build output or git data"
fi

step "build from the tarball: tests off, no GoogleTest, Debian's flags"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$src" -B "$work/build" "${generator[@]}" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=None \
    -DBUILD_TESTING=OFF \
    -DUSERDESC_WERROR=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null
[ ! -e "$work/build/tests" ] || fail "a build with BUILD_TESTING=OFF made the tests"

step "the .deb"
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/build/userdesc_*.deb)
dpkg-deb -f "$deb" Package Version Section Depends
lint=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 || lint=$?
grep -v '^running with root' "$work/lintian.log" || true
[ "$lint" -eq 0 ] || fail "lintian reports an error or a warning"
echo "lintian: $(grep -c '^[EWIP]: ' "$work/lintian.log" || true) tags"

root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/veldra usr/bin/quorbin usr/share/man/man1/veldra.1.gz usr/share/man/man1/quorbin.1.gz \
    usr/share/doc/userdesc/copyright usr/share/doc/userdesc/changelog.Debian.gz \
    usr/share/doc/userdesc/docs/recovery.md; do
    [ -f "$root/$f" ] || fail "the package lacks /$f"
done
man_args=()
for page in veldra quorbin; do
    gzip -dc "$root/usr/share/man/man1/$page.1.gz" >"$work/$page.1"
    man_args+=("$work/$page.1" "$root/usr/bin/$page")
done
packaging/check-man.sh "${man_args[@]}"

step "the packaged programs"
veldra=$root/usr/bin/veldra
quorbin=$root/usr/bin/quorbin
# run NAME EXPECTED_STATUS ARGS...: the status line must match the exit status.
run() {
    local program=$1 want=$2 status=0
    shift 2
    "$program" "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    [ "$status" -eq "$want" ] || fail "$(basename "$program") $* ended with $status, not $want"
    grep -q "^Done! ($want - " <<<"$(tail -n 1 "$work/out.txt")" ||
        fail "$(basename "$program") $*: no status line for $want"
}
run "$veldra" 0 -?
grep -q '^VELDRA v1.00 - ' "$work/out.txt" || fail "veldra -? shows no banner"
run "$quorbin" 0 -?
grep -q '^Quorbin v1.00 - ' "$work/out.txt" || fail "quorbin -? shows no banner"

board=$work/board
"$work/build/tools/mkboard" --recipe "$src/tools/sample.board" "$board" >/dev/null
record_size=$(($(od -A n -t u1 -j 161 -N 1 "$board/USER.BBS") * 20))
records=$(($(stat -c %s "$board/USER.BBS") / record_size))
offset_of() { od -A n -t u4 -j $(($2 * record_size + 236)) -N 4 "$1" | tr -d ' '; }
# The text of the block at offset $1 of USER.EXT, up to its NUL, without the trailing blanks that
# the tools' reads drop.
text_at() {
    local length=$(($(od -A n -t u2 -j $(($1 + 2)) -N 2 "$board/USER.EXT") & 0x0FFF))
    dd if="$board/USER.EXT" bs=1 skip=$(($1 + 4)) count="$length" status=none | tr '\0' '\n' |
        sed -n '1s/[[:space:]]*$//p'
}
texts() {
    local r off
    for ((r = 0; r < records; r++)); do
        off=$(offset_of "$board/USER.BBS" $r)
        if [ "$off" = 0 ]; then echo "$r:"; else echo "$r: $(text_at "$off")"; fi
    done
}

text="Packaged on $(date +%F); runs the chess door."
printf '%s\r\n' "$text" >"$board/DESC.TXT"
texts >"$work/texts-before"
# User 2 logs on at task 1, as the board would put the user's record into LASTUS01.BBS: VELDRA
# writes only the user online on its task.
dd if="$board/USER.BBS" of="$board/LASTUS01.BBS" bs="$record_size" skip=2 count=1 conv=notrunc \
    status=none
run "$veldra" 0 "-U$board" -N1 -R2 "-F$board/DESC.TXT"
off=$(offset_of "$board/USER.BBS" 2)
if [ "$off" = 0 ] || [ "$(text_at "$off")" != "$text" ]; then fail "veldra stored no text for record 2"; fi
[ "$(offset_of "$board/LASTUS01.BBS" 0)" = "$off" ] || fail "LASTUS01.BBS does not name the text"
sed "s/^2:.*/2: $text/" "$work/texts-before" | diff - <(texts) ||
    fail "veldra changed another user's description"

size_before=$(stat -c %s "$board/USER.EXT")
texts >"$work/texts-attached"
run "$quorbin" 0 "-U$board" -E "-F$board/REPORT.TXT"
diff "$work/texts-attached" <(texts) || fail "the pack changed a description"
size_after=$(stat -c %s "$board/USER.EXT")
[ "$size_after" -lt "$size_before" ] || fail "the pack left USER.EXT at $size_after bytes"
if [ -e "$board/USER.E\$T" ] || [ -e "$board/USER.EJ\$" ]; then fail "the pack left its work files"; fi
grep -qF "$text" "$board/REPORT.TXT" || fail "the report lacks the attached text"
echo "package check passed: $(basename "$deb") lints clean; attach and pack ran" \
    "(USER.EXT $size_before -> $size_after bytes)"
