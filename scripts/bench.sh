#!/usr/bin/env bash
# Runs every benchmark on a plain (RelWithDebInfo) build and prints one table: what was measured,
# the figure, the floor it is compared with (measured in the same run), their ratio and the goal.
# Usage: scripts/bench.sh [rounds]   (default 7; OMBRIX_BENCH_BUILD names another build directory)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
B=${OMBRIX_BENCH_BUILD:-build/plain}

scripts/install-deps.sh >&2
if [ "$B" = build/plain ]; then cmake --preset plain >/dev/null; fi
cmake --build "$B" -j "$(nproc 2>/dev/null || echo 2)" --target atchannel_bench log_bench stack_bench >&2

out=$(mktemp)
trap 'rm -f "$out"' EXIT
{
    "$B/bench/log_bench" "$rounds"
    "$B/bench/atchannel_bench" "$rounds"
    # The stack benchmark runs real processes; its rows are what counts, not gtest's lines.
    "$B/bench/stack_bench" 2>&1 | grep '^BENCH|' || true
} | grep '^BENCH|' >"$out"

echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| What | Measured | Floor | Ratio | Goal | Met |"
echo "|---|---|---|---|---|---|"
awk -F'|' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }' "$out"
missed=$(awk -F'|' '$7 == "no"' "$out" | wc -l)
echo
echo "$(wc -l <"$out") figures, $missed goals missed"
