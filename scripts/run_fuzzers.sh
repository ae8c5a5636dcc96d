#!/usr/bin/env bash
# Builds the fuzz targets with clang (the "fuzz" preset) and runs each for the given number of
# seconds (default 60), all at once on every core by default. Each target starts from its
# corpus in fuzz/corpus/<target> (and its seeds in fuzz/seeds/<target>); new inputs, crash
# files and one log per run stay in the output directory (the build directory's fuzz/ unless
# OMBRIX_FUZZ_OUT says otherwise). The library's log goes to /dev/null unless OMBRIX_LOG_FILE
# names a file: a parser that logs each line it refuses would otherwise fill the disk.
#
#   scripts/run_fuzzers.sh [seconds] [target...]     (no target: all of them)
#
# OMBRIX_FUZZ_BUILD_DIR  another build directory than the preset's
# OMBRIX_FUZZ_OUT        where corpora, crash files and logs go (e.g. /tmp/fuzzruns)
# OMBRIX_FUZZ_TIMEOUT    seconds one input may take before it counts as a finding (default 10)
# OMBRIX_FUZZ_CPUS       CPU list the fuzzers are pinned to (taskset -c syntax, e.g. 0-7)
# OMBRIX_FUZZ_JOBS       fuzzers running at once (default: one per CPU of that list)
# OMBRIX_FUZZ_NICE       nice level of the fuzzers (default 0)
# OMBRIX_BUILD_CPUS      CPUs to build on (default: the fuzzers' CPUs), OMBRIX_BUILD_JOBS
#                        parallel build jobs (default: one per CPU of the fuzzers' list)
# OMBRIX_FUZZ_PARALLEL=0 one target after the other (OMBRIX_FUZZ_JOBS=1)
# OMBRIX_FUZZ_REPLAY=1   only run each corpus once (no fuzzing), e.g. after a fix
# OMBRIX_FUZZ_MINIMISE=1 no fuzzing: merge the committed corpus, the seeds and the output
#                        directory's corpus into a fresh fuzz/corpus/<target> that keeps only
#                        inputs that add coverage (then commit it)
set -euo pipefail
seconds=${1:-60}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

if [ -n "${OMBRIX_FUZZ_BUILD_DIR:-}" ]; then
    build=$OMBRIX_FUZZ_BUILD_DIR
    cmake --preset fuzz -B "$build" >/dev/null
else
    build=$root/build/fuzz
    cmake --preset fuzz >/dev/null
fi

pin=()
[ -n "${OMBRIX_FUZZ_CPUS:-}" ] && pin=(taskset -c "$OMBRIX_FUZZ_CPUS")
cpus=$("${pin[@]}" nproc)
jobs=${OMBRIX_FUZZ_JOBS:-$cpus}
[ "${OMBRIX_FUZZ_PARALLEL:-1}" = 0 ] && jobs=1
nice_level=${OMBRIX_FUZZ_NICE:-0}
timeout=${OMBRIX_FUZZ_TIMEOUT:-10}
out=${OMBRIX_FUZZ_OUT:-$build/fuzz}
export OMBRIX_LOG_FILE=${OMBRIX_LOG_FILE:-/dev/null}

# Only the fuzz targets: the rest of the tree is built and tested by the other presets.
build_pin=("${pin[@]}")
[ -n "${OMBRIX_BUILD_CPUS:-}" ] && build_pin=(taskset -c "$OMBRIX_BUILD_CPUS")
"${build_pin[@]}" cmake --build "$build" -j "${OMBRIX_BUILD_JOBS:-$cpus}" --target "${targets[@]}"

max_len() {
    case $1 in
    fuzz_at_reader | fuzz_at_framing) echo 20000 ;; # room for lines past the 8192-byte limit
    *) echo 4096 ;;
    esac
}

stamp=$(date -u +%Y%m%dT%H%M%S)
mkdir -p "$out/logs"
run() {
    local t=$1 status=0 log="$out/logs/$t.$stamp.log"
    local inputs=()
    for d in "$root/fuzz/corpus/$t" "$root/fuzz/seeds/$t"; do [ -d "$d" ] && inputs+=("$d"); done
    mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
    local common=(-max_len="$(max_len "$t")" -timeout="$timeout" -print_final_stats=1
                  -artifact_prefix="$out/artifacts/$t/")
    if [ "${OMBRIX_FUZZ_MINIMISE:-0}" = 1 ]; then
        local fresh
        fresh=$(mktemp -d "$out/$t.merged.XXXXXX")
        "${pin[@]}" nice -n "$nice_level" "$build/fuzz/$t" -merge=1 "${common[@]}" "$fresh" \
            "${inputs[@]}" "$out/corpus/$t" >"$log" 2>&1 || status=$?
        if [ "$status" = 0 ]; then
            rm -rf "$root/fuzz/corpus/$t"
            mkdir -p "$root/fuzz/corpus"
            mv "$fresh" "$root/fuzz/corpus/$t"
            chmod 755 "$root/fuzz/corpus/$t"
            echo "$t: corpus $(find "$root/fuzz/corpus/$t" -type f | wc -l) files," \
                "$(du -sb "$root/fuzz/corpus/$t" | cut -f1) bytes"
        else
            rm -rf "$fresh"
        fi
    elif [ "${OMBRIX_FUZZ_REPLAY:-0}" = 1 ]; then
        "${pin[@]}" nice -n "$nice_level" "$build/fuzz/$t" -runs=0 "${common[@]}" "${inputs[@]}" \
            >"$log" 2>&1 || status=$?
    else
        "${pin[@]}" nice -n "$nice_level" "$build/fuzz/$t" -max_total_time="$seconds" "${common[@]}" \
            "$out/corpus/$t" "${inputs[@]}" >"$log" 2>&1 || status=$?
    fi
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -Eo 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
    if [ "$status" = 0 ]; then
        echo "$t: ok, ${runs:-?} runs, cov ${cov:-?}, ft ${ft:-?} (log $log)"
    else
        grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 5 || true
        echo "$t: FAILED, exit $status (log $log)"
    fi
    return "$status"
}

failed=0
running=0
for t in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    run "$t" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit $failed
