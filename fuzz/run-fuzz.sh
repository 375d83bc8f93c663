#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz, clang, address and undefined-behaviour sanitizers) and
# runs each one, all at once, on a copy of its seed corpus, failing on any crash, hang or leak.
#   fuzz/run-fuzz.sh short                      CI: about 20 s per target
#   fuzz/run-fuzz.sh long [seconds] [target...]  the longer run (default 600 s per target)
# The repository's corpus never grows; findings are kept under build-fuzz/fuzz-work/.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=${1:-short}
case "$mode" in
short) seconds=20 ;;
long) seconds=${2:-600} ;;
*)
    echo "usage: $0 short | long [seconds] [target...]" >&2
    exit 2
    ;;
esac
targets=(report_line ext_store pack fold_import records layout check journal)
if [ "$mode" = long ] && [ $# -gt 2 ]; then targets=("${@:3}"); fi

# No clang with libFuzzer here: nothing to do (CI on such a machine simply skips this step).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1 ||
    ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
        >/dev/null 2>&1; then
    exit 0
fi

. tools/generator.sh
pick_build_dir build-fuzz
build=$build_dir
work=$build/fuzz-work
mkdir -p "$work"
if ! CC=clang CXX=clang++ cmake -S . -B "$build" "${generator[@]}" -DUSERDESC_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSERDESC_WERROR=ON >"$work/build.log" 2>&1 ||
    ! cmake --build "$build" --target fuzz_all -j"$(nproc)" >>"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    echo "fuzz: the build failed (see $work/build.log)"
    exit 1
fi

# The short run starts from the seeds alone; a long run goes on from what earlier long runs found.
start=$(date +%s)
pids=()
for t in "${targets[@]}"; do
    if [ ! -x "$build/fuzz/fuzz_$t" ] || [ ! -d "fuzz/corpus/$t" ]; then
        echo "fuzz: no target $t"
        exit 2
    fi
    corpus=$work/$t/corpus
    [ "$mode" = short ] && rm -rf "$corpus"
    mkdir -p "$corpus" "$work/$t/findings"
    cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/$t/findings/" "$corpus" \
        >"$work/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    wait "${pids[$i]}"
    rc=$?
    # A target that aborted left its scratch directory behind.
    rm -rf "/dev/shm/userdesc-fuzz-${pids[$i]}" "/tmp/userdesc-fuzz-${pids[$i]}"
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/$t.log" | tail -n 1)
    if [ $rc -eq 0 ]; then
        printf 'fuzz %-12s %10s runs, no findings\n' "$t" "${runs:-?}"
    else
        failed=1
        printf 'fuzz %-12s FAILED (exit %d); log %s, input in %s\n' "$t" "$rc" "$work/$t.log" \
            "$work/$t/findings/"
        grep -E -m 1 -A 12 'fuzz check failed|ERROR: |runtime error' "$work/$t.log"
    fi
done
echo "fuzz: $(($(date +%s) - start)) s for ${#targets[@]} targets"
exit $failed
