#!/usr/bin/env bash
# check-man.sh PAGE PROGRAM [PAGE PROGRAM...] - each man page renders without a single groff
# warning, lexgrog reads its NAME line, every exit code it lists carries the message exactly as
# the program holds it, and every switch the program's --help lists is described on the page
# (--version printing "<name> <version>"). Ends with 77 (skipped) where groff or lexgrog is not
# installed.
set -uo pipefail
for tool in groff lexgrog; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
status=0
fail() { echo "$page: $*"; status=1; }
while [ $# -ge 2 ]; do
    page=$1 program=$2
    shift 2
    name=$(basename "$page" .1)
    warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns: $warnings"
    whatis=$(lexgrog "$page" 2>&1)
    case $whatis in
    *": \"$name - "*) ;;
    *) fail "lexgrog cannot read the NAME line: $whatis" ;;
    esac
    # The EXIT STATUS entries: .B "N \- message", numbered 0, 1, 2 ... without a gap.
    expected=0
    while IFS= read -r entry; do
        code=${entry%% *}
        message=${entry#* \\- }
        [ "$code" = "$expected" ] || fail "exit code $code where $expected was due"
        grep -qaF -- "$message" "$program" || fail "message of code $code not in $program: $message"
        expected=$((expected + 1))
    done < <(sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /s/^\.B "\([0-9]* \\- .*\)"$/\1/p' "$page")
    [ "$expected" -gt 1 ] || fail "no exit codes listed"
    # The switches --help lists (its lines "  -X..." and "  --word"), each named on the page.
    help=$("$program" --help 2>/dev/null) || fail "--help did not end with 0"
    while IFS= read -r switch; do
        grep -qF -- ".B ${switch//-/\\-}" "$page" || grep -qF -- "BI ${switch//-/\\-}" "$page" ||
            fail "--help lists $switch, which the page does not describe"
    done < <(printf '%s\n' "$help" | sed -n 's/^  \(--[a-z]*\|-[A-Z?]\).*/\1/p')
    version=$("$program" --version 2>/dev/null)
    [[ $version =~ ^$name\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed: $version"
    [ $status -ne 0 ] || echo "$page: renders cleanly, NAME line read, exit codes 0-$((expected - 1)) match $program"
done
exit $status
