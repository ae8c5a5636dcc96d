#!/bin/sh
# Builds the fuzz targets with clang (the "fuzz" preset) and runs each for the given number of
# seconds (default 60), one after the other; crashes and new corpus entries stay under the
# build directory. OMBRIX_FUZZ_BUILD_DIR picks another build directory than the preset's;
# OMBRIX_FUZZ_PARALLEL=1 runs the targets at the same time.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
targets="fuzz_at_tok fuzz_at_framing fuzz_at_reader fuzz_network_lines fuzz_network_scan fuzz_ussd fuzz_stk fuzz_encoding fuzz_voice_lines fuzz_sms_lines fuzz_cscb_lists fuzz_sim_records fuzz_data_lines fuzz_uevent fuzz_sms_pdu"

if [ -n "${OMBRIX_FUZZ_BUILD_DIR:-}" ]; then
    build=$OMBRIX_FUZZ_BUILD_DIR
    cmake --preset fuzz -B "$build" >/dev/null
else
    build=$root/build/fuzz
    cmake --preset fuzz >/dev/null
fi
# Only the fuzz targets: the rest of the tree is built and tested by the other presets.
cmake --build "$build" -j4 --target $targets

max_len() {
    case $1 in
    fuzz_at_reader | fuzz_at_framing) echo 20000 ;; # room for lines past the 8192-byte limit
    *) echo 4096 ;;
    esac
}

run() {
    t=$1
    mkdir -p "$build/fuzz/corpus/$t" "$build/fuzz/artifacts/$t"
    status=0
    "$build/fuzz/$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -print_final_stats=1 \
        -artifact_prefix="$build/fuzz/artifacts/$t/" "$build/fuzz/corpus/$t" "$root/fuzz/seeds/$t" \
        >"$build/fuzz/$t.log" 2>&1 || status=$?
    tail -n 12 "$build/fuzz/$t.log" | grep -E 'stat::|Done|ERROR|SUMMARY' || true
    echo "$t: exit $status (log $build/fuzz/$t.log)"
    return $status
}

failed=0
if [ "${OMBRIX_FUZZ_PARALLEL:-0}" = 1 ]; then
    pids=""
    for t in $targets; do
        run "$t" &
        pids="$pids $!"
    done
    for p in $pids; do wait "$p" || failed=1; done
else
    for t in $targets; do run "$t" || failed=1; done
fi
exit $failed
