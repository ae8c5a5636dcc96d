#!/usr/bin/env bash
# CPU time of rild while RIL_Init waits for a modem that is not there.
# Usage: scripts/measure_probe_cpu.sh [seconds] [build dir]   (defaults: 10, build/plain)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
B=${2:-build/plain}
[ -x "$B/host/rild/rild" ] || { echo "build first: cmake --preset plain && cmake --build --preset plain" >&2; exit 1; }

R=$(mktemp -d /tmp/ombrix-probe-XXXXXX)
mkdir -p "$R/sys/bus/usb/devices" "$R/dev/socket"
OMBRIX_DEVICE_ROOT=$R OMBRIX_LOG_FILE=$R/log.txt "$B/host/rild/rild" -l "$B/hardware/ril/source/libombrix-ril.so" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$R"' EXIT

# Nanoseconds on a CPU, summed over every thread of the process.
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{ s += $1 } END { printf "%d", s }'; }
sleep 0.5
t0=$(cpu_ns)
sleep "$secs"
t1=$(cpu_ns)
grep -q 'RIL_Init returned' "$R/log.txt" && { echo "RIL_Init returned: a modem was found after all" >&2; exit 1; }
awk -v d="$((t1 - t0))" -v s="$secs" 'BEGIN {
    cpu = d / 1e9
    printf "rild waiting for an absent modem: %.1f ms of CPU in %d s = %.3f%% of one core\n", cpu * 1000, s, 100 * cpu / s
}'
