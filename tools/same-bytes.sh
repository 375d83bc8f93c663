#!/usr/bin/env bash
# same-bytes.sh LINUX_BUILD WINDOWS_BUILD - runs one scenario with the Linux programs and with the
# Windows programs under wine, each side in a directory of its own, then compares them: every
# board file and report byte for byte, each step's exit code, its standard output (the Windows
# build's CR LF read as LF) and its standard error, where only the system's own reason words may
# differ (strerror's against Windows' messages) and paths are compared with either separator.
#
# The scenario: boards of 180-, 240- and 460-byte records made with mkboard, and one of the
# board's Unix build (468-byte records, the description's place at 244); VELDRA appending,
# rewriting in place and moving texts for the user online on each of three tasks (-R and -L),
# refusing a record that is not the online user; Quorbin
# exporting both report forms, importing edited reports and packing; then bad input: a missing
# board, missing files, directories where files should be, a USER.BBS cut short, a Unix-build
# USER.BBS whose second record lost its size code.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 LINUX_BUILD WINDOWS_BUILD" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
lin=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
work=$(mktemp -d)
if [ -n "${SAME_BYTES_KEEP:-}" ]; then # keeps both sides and every step's output to look at
  echo "same-bytes: the runs are kept in $work"
else
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/linux" "$work/windows" "$work/log/linux" "$work/log/windows"

wine_run=("$root/cmake/wine-run.sh" "$win/wine")
"${wine_run[@]}" cmd /c exit 0 # the build's wine prefix, made once
WINEPREFIX="$win/wine/prefix" wineserver -p 10 2>/dev/null || true # one server for every step

linux_program() { case $1 in mkboard) echo "$lin/tools/mkboard" ;; *) echo "$lin/$1/$1" ;; esac; }
windows_program() {
  case $1 in mkboard) echo "$win/tools/mkboard.exe" ;; *) echo "$win/$1/$1.exe" ;; esac
}

steps=0
# step NAME PROGRAM ARG... - runs the program on both sides, in each side's directory.
step() {
  local name=$1 program=$2
  shift 2
  steps=$((steps + 1))
  local log
  log=$(printf '%02d-%s' "$steps" "$name")
  (cd "$work/linux" && set +e
   "$(linux_program "$program")" "$@" >"../log/linux/$log.out" 2>"../log/linux/$log.err"
   echo $? >"../log/linux/$log.code")
  (cd "$work/windows" && set +e
   "${wine_run[@]}" "$(windows_program "$program")" "$@" \
     >"../log/windows/$log.out" 2>"../log/windows/$log.err"
   echo $? >"../log/windows/$log.code")
}

# on_both COMMAND... - the same shell command in each side's directory (setting up files).
on_both() {
  (cd "$work/linux" && eval "$*")
  (cd "$work/windows" && eval "$*")
}

# offset_of BOARD RECORD - a user's desc_offset, read from one side's USER.BBS.
record_size() { case $1 in b180) echo 180 ;; b240) echo 240 ;; b460) echo 460 ;; bunix) echo 468 ;; esac; }
desc_at() { case $1 in bunix) echo 244 ;; *) echo 236 ;; esac; }
offset_of() {
  od -An -tu4 -j $(($2 * $(record_size "$1") + $(desc_at "$1"))) -N4 "$work/linux/$1/USER.BBS" |
    tr -d ' '
}
# online BOARD FILE RECORD - user RECORD logs on: the board copies the record into record 0 of
# the task's current-user file FILE, on both sides. VELDRA attaches only to the user online.
online() {
  on_both "dd if=$1/USER.BBS of=$1/$2 bs=$(record_size "$1") skip=$3 count=1 conv=notrunc status=none"
}
# first_user BOARD WITH - the first record whose desc_offset is 0 (WITH=0) or not (WITH=1).
first_user() {
  local n
  for n in $(seq 0 39); do
    local o
    o=$(offset_of "$1" "$n")
    if { [ "$2" = 0 ] && [ "$o" = 0 ]; } || { [ "$2" = 1 ] && [ "$o" != 0 ]; }; then
      echo "$n"
      return
    fi
  done
  echo 0
}

# ---- the scenario -------------------------------------------------------------------------------

on_both 'mkdir texts && printf "users = 40\ndesc_percent = 60\nreleased_percent = 20\nmoved_percent = 15\ntasks = 3\n" >texts/recipe'
on_both 'printf "Short text" >texts/short.txt'
on_both 'printf "A text that has grown much longer than the one it replaces, so that it cannot fit the old block and must move to a block of its own" >texts/long.txt'
on_both 'printf "Line one\r\nLine two\twith a tab\r\n\x1a" >texts/dos.txt'
on_both 'printf "   \r\n\t\r\n" >texts/blank.txt'

for size in 180 240 460 unix; do
  b=b$size
  if [ "$size" = unix ]; then
    step "mkboard-$size" mkboard --recipe texts/recipe --layout unix --names upper --seed 468 "$b"
  else
    step "mkboard-$size" mkboard --recipe texts/recipe --record-size "$size" --seed "$size" "$b"
  fi
  if [ "$size" = 180 ]; then
    without=3 with=5 # no record of 180 bytes names a text: every store appends
  else
    without=$(first_user "$b" 0)
    with=$(first_user "$b" 1)
  fi
  online "$b" LASTUSER.BBS "$without"
  online "$b" LASTUS01.BBS "$with"
  online "$b" LASTUS02.BBS "$with"
  step "append-$size" veldra "-U$b" -N0 "-R$without" -Ftexts/short.txt
  step "rewrite-$size" veldra "-U$b" -N1 "-R$with" -Ftexts/short.txt
  step "move-$size" veldra "-U$b" -N2 -L -Ftexts/long.txt
  step "in-place-$size" veldra "-U$b" -N1 -L -Ftexts/dos.txt
  step "not-online-$size" veldra "-U$b" -N0 "-R$with" -Ftexts/short.txt
  step "blank-$size" veldra "-U$b" -N2 "-R$without" -Ftexts/blank.txt
  step "past-the-end-$size" veldra "/u$b" /n1 /r40 /ftexts/short.txt
  step "export-$size" quorbin "-U$b" -E "-F$b/report.txt"
  step "export-ascii-$size" quorbin "-U$b" -E -A "-F$b/report-a.txt"
  # Edited reports: every third user a new text, every seventh a blank, one line naming the
  # wrong user; then both forms imported, and the board packed.
  on_both "awk 'BEGIN { ORS = \"\\r\\n\" } { sub(/\\r\$/, \"\") } /^[;|]/ { print; next }
    { n = substr(\$0, 1, 5) + 0; head = substr(\$0, 1, 41)
      if (n % 7 == 0) print head
      else if (n % 3 == 0) print head \" Edited text for record \" n
      else if (n == 4) print substr(\$0, 1, 6) \"Somebody Else\"
      else print }' $b/report.txt >$b/edited.txt"
  on_both "awk -F'\",\"' 'BEGIN { ORS = \"\\r\\n\" } { sub(/\\r\$/, \"\") }
    { n = substr(\$1, 2) + 0
      if (n % 5 == 0) print \$1 \"\\\",\\\"\" \$2 \"\\\",\\\"ASCII edit \" n \"\\\"\"; else print }' \
    $b/report-a.txt >$b/edited-a.txt"
  step "import-$size" quorbin "-U$b" -I "-F$b/edited.txt"
  step "import-ascii-$size" quorbin "-U$b" -I -A "-F$b/edited-a.txt"
  step "import-missing-$size" quorbin "-U$b" -I "-F$b/none.txt"
  step "pack-$size" quorbin "-U$b"
  step "export-after-$size" quorbin "-U$b" -E "-F$b/after.txt"
done

# Bad input, on copies of the 240-byte board.
step "no-board-veldra" veldra -Unone -R1 -Ftexts/short.txt
step "no-board-quorbin" quorbin -Unone
step "no-import-file" veldra -Ub240 -R1 -Ftexts/none.txt
step "import-file-a-directory" veldra -Ub240 -R1 -Ftexts
step "no-current-user-file" veldra -Ub240 -N7 -R1 -Ftexts/short.txt
step "bad-switch" veldra -Ub240 -X
step "no-record" veldra -Ub240 -Ftexts/short.txt
step "report-a-directory" quorbin -Ub240 -E -Ftexts
step "report-in-no-directory" quorbin -Ub240 -E -Fnone/report.txt
on_both 'cp -r b240 ext-dir && rm ext-dir/USER.EXT && mkdir ext-dir/USER.EXT'
step "user-ext-a-directory-veldra" veldra -Uext-dir -R1 -Ftexts/short.txt
step "user-ext-a-directory-quorbin" quorbin -Uext-dir
on_both 'cp -r b240 bbs-dir && rm bbs-dir/USER.BBS && mkdir bbs-dir/USER.BBS'
step "user-bbs-a-directory" veldra -Ubbs-dir -R1 -Ftexts/short.txt
on_both 'cp -r b240 lastuser-dir && rm lastuser-dir/LASTUS01.BBS && mkdir lastuser-dir/LASTUS01.BBS'
step "lastuser-a-directory" veldra -Ulastuser-dir -N1 -R1 -Ftexts/short.txt
on_both "cp -r b240 stuck && mkdir 'stuck/USER.E\$T' && echo x >'stuck/USER.E\$T/keep'"
step "stuck-copy-veldra" veldra -Ustuck -R2 -Ftexts/short.txt
step "stuck-copy-quorbin" quorbin -Ustuck
on_both 'cp -r b240 no-bbs && rm no-bbs/USER.BBS'
step "no-user-bbs-veldra" veldra -Uno-bbs -R1 -Ftexts/short.txt
step "no-user-bbs-quorbin" quorbin -Uno-bbs
on_both 'cp -r b240 no-ext && rm no-ext/USER.EXT'
step "no-user-ext-quorbin" quorbin -Uno-ext
step "no-user-ext-veldra" veldra -Uno-ext -R1 -Ftexts/short.txt
on_both 'cp -r b240 short && truncate -s 9500 short/USER.BBS'
step "short-user-bbs-veldra-last" veldra -Ushort -R39 -Ftexts/short.txt
step "short-user-bbs-veldra" veldra -Ushort -R2 -Ftexts/long.txt
step "short-user-bbs-export" quorbin -Ushort -E -Fshort/report.txt
step "short-user-bbs-pack" quorbin -Ushort
# By byte 161 the first record says 980-byte records ('1'), the second of them 7: refused.
on_both "cp -r bunix disagree && printf '1' | dd of=disagree/USER.BBS bs=1 seek=161 conv=notrunc 2>/dev/null &&
  printf '\\000' | dd of=disagree/USER.BBS bs=1 seek=631 conv=notrunc 2>/dev/null &&
  printf '\\007' | dd of=disagree/USER.BBS bs=1 seek=1141 conv=notrunc 2>/dev/null"
step "records-disagree-veldra" veldra -Udisagree -R2 -Ftexts/short.txt
step "records-disagree-quorbin" quorbin -Udisagree

# ---- the comparison -----------------------------------------------------------------------------

# The reason words of the system, as strerror gives them and as Windows (or wine) does.
reason_pairs='No such file or directory|File not found.
No such file or directory|The system cannot find the file specified.
No such file or directory|Path not found.
No such file or directory|The system cannot find the path specified.
Not a directory|Path not found.
Not a directory|The system cannot find the path specified.
Is a directory|Access denied.
Is a directory|Access is denied.
Permission denied|Access denied.
Permission denied|Access is denied.'

# same_reasons LINUX_ERR WINDOWS_ERR - the reason lines agree but for the system's words.
same_reasons() {
  awk -v pairs="$reason_pairs" '
    function norm(s) { sub(/\r$/, "", s); gsub(/\\/, "/", s); return s }
    function split_reason(s, parts,   i) { # the text before the last ": ", and after it
      i = 0
      while (match(substr(s, i + 1), /: /)) i += RSTART + 1
      parts[1] = i ? substr(s, 1, i - 2) : s
      parts[2] = i ? substr(s, i + 1) : ""
      parts[3] = "" # what follows the words after "; " (a line that goes on: "; nothing was ...")
      if (match(parts[2], /; /)) { parts[3] = substr(parts[2], RSTART); parts[2] = substr(parts[2], 1, RSTART - 1) }
    }
    BEGIN { n = split(pairs, list, "\n"); for (k = 1; k <= n; k++) allowed[list[k]] = 1 }
    FNR == NR { lin[++nl] = norm($0); next }
    { w[++nw] = norm($0) }
    END {
      if (nl != nw) { print "  " nl " lines against " nw; exit 1 }
      for (k = 1; k <= nl; k++) {
        if (lin[k] == w[k]) continue
        split_reason(lin[k], a); split_reason(w[k], b)
        if (a[1] == b[1] && a[3] == b[3] && ((a[2] "|" b[2]) in allowed)) continue
        print "  linux:   " lin[k]; print "  windows: " w[k]; bad = 1
      }
      exit bad
    }' "$1" "$2"
}

failures=0
differs() {
  echo "differs: $*"
  failures=$((failures + 1))
}
for code in "$work"/log/linux/*.code; do
  log=$(basename "$code" .code)
  l=$work/log/linux/$log w=$work/log/windows/$log
  cmp -s "$l.code" "$w.code" || differs "$log: exit code $(cat "$l.code") against $(cat "$w.code")"
  tr -d '\r' <"$w.out" >"$w.out.lf"
  cmp -s "$l.out" "$w.out.lf" || { differs "$log: standard output"; diff "$l.out" "$w.out.lf" | head -20 || true; }
  same_reasons "$l.err" "$w.err" >"$w.why" || { differs "$log: standard error"; cat "$w.why"; }
  # Every line of the Windows build ends in CR LF, on both streams.
  for f in "$w.out" "$w.err"; do
    if LC_ALL=C awk '{ if (substr($0, length($0)) != "\r") bad = 1 } END { exit !bad }' "$f"; then
      differs "$log: a line of $(basename "$f") that does not end in CR LF"
    fi
  done
done
# Every file of both sides, byte for byte, and the same names.
(cd "$work/linux" && find . -type f | LC_ALL=C sort) >"$work/log/linux.files"
(cd "$work/windows" && find . -type f | LC_ALL=C sort) >"$work/log/windows.files"
cmp -s "$work/log/linux.files" "$work/log/windows.files" ||
  { differs "the files made"; diff "$work/log/linux.files" "$work/log/windows.files" || true; }
files=0
while read -r f; do
  files=$((files + 1))
  [ -f "$work/windows/$f" ] || continue
  cmp -s "$work/linux/$f" "$work/windows/$f" || { differs "$f"; cmp "$work/linux/$f" "$work/windows/$f" | head -3 || true; }
done <"$work/log/linux.files"

if [ "$failures" -ne 0 ]; then
  echo "same-bytes: $failures differences in $steps steps"
  exit 1
fi
echo "same-bytes: $steps steps, $files files: the same bytes, exit codes and output on Linux and Windows"
