#!/usr/bin/env bash
# The soak run: the whole stack (simulator, init, rild with the library) under at least 100 000
# mixed requests from several clients while the simulated modem sends storms of unsolicited
# lines and garbage, answers late, falls silent, and is unplugged and replugged. Prints one
# table (requests answered exactly once, rild's counters, its resident set and descriptors
# after warm-up and at the end) and exits non-zero when a check fails. Takes several minutes.
#
# Usage: scripts/soak.sh [ril_soak options]   e.g. --requests 20000 --clients 4 --seed 7
#   OMBRIX_SOAK_BUILD   build preset to use (plain, asan, tsan; default plain)
#   OMBRIX_SOAK_CPUS    CPUs to run on (taskset list; default all)
#   OMBRIX_BUILD_CPUS   CPUs to build on (default all), OMBRIX_BUILD_JOBS parallel build jobs
#   KEEP_SOAK_LOG=1     keep the full output (the log of every process) in build/<preset>/soak.log
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${OMBRIX_SOAK_BUILD:-plain}
B=build/$preset

scripts/install-deps.sh >&2
cmake --preset "$preset" >/dev/null
build_pin=()
if [ -n "${OMBRIX_BUILD_CPUS:-}" ]; then build_pin+=(taskset -c "$OMBRIX_BUILD_CPUS"); fi
"${build_pin[@]}" cmake --build --preset "$preset" \
    -j "${OMBRIX_BUILD_JOBS:-$("${build_pin[@]}" nproc 2>/dev/null || echo 2)}" --target ril_soak >&2

runner=()
if [ -n "${OMBRIX_SOAK_CPUS:-}" ]; then runner+=(taskset -c "$OMBRIX_SOAK_CPUS"); fi
# TSan needs the address space layout it expects; newer kernels randomise too much for it.
if [ "$preset" = tsan ] && command -v setarch >/dev/null; then runner+=(setarch "$(uname -m)" -R); fi
# Every process of the run checks for leaks at exit and the stack's teardown fails on a report,
# as in scripts/test.sh.
if [ "$preset" = asan ]; then runner+=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"); fi

log=$(mktemp)
if [ "${KEEP_SOAK_LOG:-0}" = 1 ]; then log=$B/soak.log; else trap 'rm -f "$log"' EXIT; fi
status=0
# Progress lines ("soak: ...") are shown as they come; the table and any failure at the end.
set +e
"${runner[@]}" "$B/tests/soak/ril_soak" "$@" 2>&1 | tee "$log" | grep --line-buffered '^soak: ' >&2
status=${PIPESTATUS[0]}
set -e
sed -n '/^## Soak/,$p' "$log" | grep -v '^\(\[\|[0-9][0-9]-[0-9][0-9] \)' || true
if [ "$status" -ne 0 ]; then
    echo
    echo "soak: FAILED (status $status); what failed:"
    grep -A3 -E 'Failure$' "$log" | head -80 || true
    [ "${KEEP_SOAK_LOG:-0}" = 1 ] && echo "soak: the whole output is in $log"
fi
exit "$status"
