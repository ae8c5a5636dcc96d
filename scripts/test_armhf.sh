#!/usr/bin/env bash
# Cross-builds everything for 32-bit ARM (the device's word size and alignment) and runs the
# test suite under qemu-arm. The tests start the stack's programs themselves, so the kernel
# must hand ARM executables to qemu (binfmt_misc); this registers qemu-arm when it is not.
# Usage: scripts/test_armhf.sh [--if-possible] [ctest arguments...]
#   --if-possible  a machine whose kernel cannot be set up to run ARM programs (no binfmt_misc
#                  for us) skips the ARM run with a warning instead of failing
set -euo pipefail
cd "$(dirname "$0")/.."
if_possible=0
if [ "${1:-}" = "--if-possible" ]; then
    if_possible=1
    shift
fi

scripts/install-deps.sh --armhf

binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/qemu-arm" ]; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    [ -e "$binfmt/register" ] || "${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" || true
    grep '^:' /usr/lib/binfmt.d/qemu-arm.conf | "${as_root[@]}" tee "$binfmt/register" >/dev/null || true
fi
if ! grep -qx enabled "$binfmt/qemu-arm" 2>/dev/null; then
    echo "test_armhf: qemu-arm is not registered with binfmt_misc; ARM programs cannot run" >&2
    if [ "$if_possible" = 1 ]; then
        echo "test_armhf: WARNING: the 32-bit ARM run is skipped on this machine" >&2
        exit 0
    fi
    exit 1
fi

jobs=$(nproc 2>/dev/null || echo 2)
echo "=== armhf: configure and build"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$jobs"
echo "=== armhf: test under qemu-arm"
ctest --test-dir build/armhf --output-on-failure -j "$((jobs * 2))" --timeout 300 "$@"
