#!/usr/bin/env bash
# Builds everything and runs the whole test suite three times: a plain build, AddressSanitizer
# with UBSan, and ThreadSanitizer. Usage: scripts/test.sh [plain|asan|tsan ...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(plain asan tsan)
jobs=$(nproc 2>/dev/null || echo 2)

for b in "${builds[@]}"; do
    echo "=== $b: configure and build"
    cmake --preset "$b" >/dev/null
    cmake --build --preset "$b" -j "$jobs"
    echo "=== $b: test"
    # TSan needs the address space layout it expects; newer kernels randomise too much for it.
    runner=()
    if [ "$b" = "tsan" ] && command -v setarch >/dev/null; then runner=(setarch "$(uname -m)" -R); fi
    # Every process of the run checks for leaks at exit, the tests' own and the ones they start
    # (the end-to-end tests turn their reports into failures): on by default on x86-64 but not
    # on every target, and an inherited ASAN_OPTIONS may have turned it off. Later flags win.
    if [ "$b" = "asan" ]; then runner=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"); fi
    "${runner[@]}" ctest --test-dir "build/$b" --output-on-failure -j "$((jobs * 2))" --timeout 300
done
echo "=== all test runs passed: ${builds[*]}"
