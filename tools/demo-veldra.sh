#!/usr/bin/env bash
# demo-veldra.sh BUILD_DIR BOARD_DIR - runs VELDRA on a sample board the way the board would
# call it for two users who log on: one gets the creation stamp, one an import file; then shows
# the offsets the records now hold and the blocks of USER.EXT they name.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR BOARD_DIR" >&2
  exit 2
fi
build=$1
board=$2
veldra="$build/veldra/veldra"

size_code=$(od -A n -t u1 -j 161 -N 1 "$board/USER.BBS" | tr -d ' ')
record_size=$((size_code == 0 ? 180 : size_code * 20))

# desc_offset (offset 236, 32 bits little-endian) of record $2 of file $1
offset_of() {
  od -A n -t u4 -j $(($2 * record_size + 236)) -N 4 "$1" | tr -d ' '
}

# The block at offset $1 of USER.EXT: owner key, block word, text.
show_block() {
  local word length
  word=$(od -A n -t u2 -j $(($1 + 2)) -N 2 "$board/USER.EXT" | tr -d ' ')
  length=$((word & 0x0FFF))
  echo "   block at $1: owner key $(od -A n -t u2 -j "$1" -N 2 "$board/USER.EXT" | tr -d ' '),"\
       "word $(printf '0x%04x' "$word") (state $((word >> 12)), length $length)"
  od -A d -t x1z -j "$1" -N $((4 + length)) -v "$board/USER.EXT" | sed 's/^/   /'
}

# User record $1 logs on at the task of current-user file $2: the board copies the record there.
log_on() {
  dd if="$board/USER.BBS" of="$board/$2" bs="$record_size" skip="$1" count=1 conv=notrunc \
     status=none
}

# Runs VELDRA and reports its exit status without ending the demo.
run() {
  echo "\$ veldra $*"
  local status=0
  "$veldra" "$@" || status=$?
  echo "(exit status $status)"
}

echo "USER.EXT before: $(stat -c %s "$board/USER.EXT" 2>/dev/null || echo 0) bytes;" \
     "record 2 has desc_offset $(offset_of "$board/USER.BBS" 2), record 5 has $(offset_of "$board/USER.BBS" 5)"

echo
echo "-- user record 2 logs on at task 0, no import file: the creation stamp"
log_on 2 LASTUSER.BBS
run "-U$board" -N0 -R2

echo
echo "-- user record 5 logs on at task 1 with a description typed into an import file;"
echo "   -L finds the user online on the task, as the board's menu line gives it"
log_on 5 LASTUS01.BBS
printf 'Sysop of a two-line board since 1991.\r\nLikes chess\tand ANSI art.\r\n' > "$board/DESC5.TXT"
run "-U$board" -N1 -L "-F$board/desc5.txt"

echo
for r in 2 5; do
  echo "USER.BBS record $r: desc_offset $(offset_of "$board/USER.BBS" $r)"
done
echo "LASTUSER.BBS record 0: desc_offset $(offset_of "$board/LASTUSER.BBS" 0)"
echo "LASTUS01.BBS record 0: desc_offset $(offset_of "$board/LASTUS01.BBS" 0)"
echo
echo "USER.EXT now: $(stat -c %s "$board/USER.EXT") bytes"
for r in 2 5; do
  off=$(offset_of "$board/USER.BBS" $r)
  [ "$off" != 0 ] && show_block "$off"
done
