#!/usr/bin/env bash
# Runs every benchmark on a plain (RelWithDebInfo) build and prints one table: what was measured,
# the figure, the floor it is compared with (measured in the same run), their ratio and the goal.
# Usage: scripts/bench.sh [rounds]   (default 7; OMBRIX_BENCH_BUILD names another build directory)
# On a shared machine, OMBRIX_BENCH_CPUS=12-14 runs the benchmarks (and every process they start)
# on those CPUs only, and OMBRIX_BUILD_CPUS=0-11 the build on others, so that builds and tests
# of other work do not run on the CPUs being measured (OMBRIX_BUILD_JOBS: parallel build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
B=${OMBRIX_BENCH_BUILD:-build/plain}

scripts/install-deps.sh >&2
if [ "$B" = build/plain ]; then cmake --preset plain >/dev/null; fi
build_pin=() run_pin=()
[ -n "${OMBRIX_BUILD_CPUS:-}" ] && build_pin=(taskset -c "$OMBRIX_BUILD_CPUS")
[ -n "${OMBRIX_BENCH_CPUS:-}" ] && run_pin=(taskset -c "$OMBRIX_BENCH_CPUS")
"${build_pin[@]}" cmake --build "$B" -j "${OMBRIX_BUILD_JOBS:-$("${build_pin[@]}" nproc 2>/dev/null || echo 2)}" \
    --target atchannel_bench framing_bench log_bench stack_bench growth_bench phone_bench >&2

out=$(mktemp)
trap 'rm -f "$out"' EXIT
{
    "${run_pin[@]}" "$B/bench/log_bench" "$rounds"
    "${run_pin[@]}" "$B/bench/atchannel_bench" "$rounds"
    # The line framer alone, on the reader's stream and on streams with other line ends.
    "${run_pin[@]}" "$B/bench/framing_bench" "$rounds"
    # The stack benchmark runs real processes; its rows are what counts, not gtest's lines.
    "${run_pin[@]}" "$B/bench/stack_bench" 2>&1 | grep '^BENCH|' || true
    "${run_pin[@]}" "$B/bench/growth_bench" "$rounds" 2>&1 | grep '^BENCH|' || true
    # The phone service at 10 000 stored messages: a store, its resident set, rilc sms list.
    "${run_pin[@]}" "$B/bench/phone_bench" "$rounds"
} | grep '^BENCH|' >"$out"

pinned=""
[ -n "${OMBRIX_BENCH_CPUS:-}" ] && pinned=", benchmarks pinned to CPUs $OMBRIX_BENCH_CPUS"
echo "Measured $(date -u +%Y-%m-%d) on $(nproc --all) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $(cut -d' ' -f1-3 /proc/loadavg)$pinned"
echo
echo "| What | Measured | Floor | Ratio | Goal | Met |"
echo "|---|---|---|---|---|---|"
awk -F'|' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }' "$out"
missed=$(awk -F'|' '$7 == "no"' "$out" | wc -l)
echo
echo "$(wc -l <"$out") figures, $missed goals missed"
