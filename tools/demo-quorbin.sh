#!/usr/bin/env bash
# demo-quorbin.sh BUILD_DIR BOARD_DIR - runs Quorbin on a sample board the way a sysop would:
# exports the descriptions to a report and shows it, edits a copy (one text changed, one added,
# one removed), imports it with -I and shows what the pack left in USER.EXT and USER.BBS.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR BOARD_DIR" >&2
  exit 2
fi
build=$1
board=$2
quorbin="$build/quorbin/quorbin"

size_code=$(od -A n -t u1 -j 161 -N 1 "$board/USER.BBS" | tr -d ' ')
record_size=$((size_code == 0 ? 180 : size_code * 20))
records=$(($(stat -c %s "$board/USER.BBS") / record_size))

# Runs Quorbin, showing its console with the progress counter's backspaces made visible.
run() {
  echo "\$ quorbin $*"
  local status=0
  "$quorbin" "$@" | sed 's/\x08/<BS>/g' || status=${PIPESTATUS[0]}
  echo "(exit status $status)"
}

# Every user's desc_offset and, where there is one, the block it names.
show_board() {
  local r off key word
  for ((r = 0; r < records; r++)); do
    off=$(od -A n -t u4 -j $((r * record_size + 236)) -N 4 "$board/USER.BBS" | tr -d ' ')
    if [ "$off" = 0 ]; then
      printf '   user %2d: no description\n' $((r + 1))
      continue
    fi
    key=$(od -A n -t u2 -j "$off" -N 2 "$board/USER.EXT" | tr -d ' ')
    word=$(od -A n -t u2 -j $((off + 2)) -N 2 "$board/USER.EXT" | tr -d ' ')
    printf '   user %2d: block at %5d, owner key %5d, length %3d: "%s"\n' $((r + 1)) "$off" "$key" \
      $((word & 0x0FFF)) "$(dd if="$board/USER.EXT" bs=1 skip=$((off + 4)) \
      count=$(((word & 0x0FFF) - 1)) status=none | tr '\0' '\n' | sed -n 1p)"
  done
}

echo "USER.EXT before: $(stat -c %s "$board/USER.EXT") bytes"
show_board

echo
echo "-- export every user's description to a report in the fixed-column form"
run "-U$board" -E "-F$board/REPORT.TXT"
echo
echo "REPORT.TXT (lines end in CR LF, shown here as \$):"
sed 's/\r$/$/' "$board/REPORT.TXT"

echo
echo "-- the sysop edits a copy: users 1 and 3 get new texts (the shorter one is rewritten in its"
echo "   block, the longer one moves), user 4's text is blanked out (removed)"
awk -v rec1="00001" -v rec3="00003" -v rec4="00004" '
  BEGIN { ORS = "\r\n" }
  { sub(/\r$/, "") }
  index($0, rec1 " ") == 1 { $0 = substr($0, 1, 41) " Runs the chess door; ask about ANSI art." }
  index($0, rec3 " ") == 1 { $0 = substr($0, 1, 41) " New here - say hello!" }
  index($0, rec4 " ") == 1 { $0 = substr($0, 1, 41) }
  { print }
' "$board/REPORT.TXT" > "$board/EDITED.TXT"
diff <(sed 's/\r$//' "$board/REPORT.TXT") <(sed 's/\r$//' "$board/EDITED.TXT") || true

echo
echo "-- import the edited report; the pack in the same run compacts USER.EXT"
run "-U$board" -I "-F$board/EDITED.TXT"

echo
echo "USER.EXT after: $(stat -c %s "$board/USER.EXT") bytes, one block per user with a text"
show_board

echo
echo "-- the same board exported in the ASCII delimited form (-A)"
run "-U$board" -A -E "-F$board/REPORT.CSV"
sed 's/\r$/$/' "$board/REPORT.CSV"
