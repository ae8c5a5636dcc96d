#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, if any is missing.
# Runs apt-get as root, or through sudo.
# Options: --fuzz (clang's libFuzzer runtime), --armhf (the 32-bit ARM cross build and qemu-arm
# to run its tests: the armhf architecture is added, and its C and C++ runtimes are pinned to
# the host's versions, which multiarch needs to install them side by side).
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config googletest libgtest-dev libgmock-dev
          nlohmann-json3-dev procps iproute2
          libsqlite3-dev  # the phone service's store
          sqlite3         # its backups (.backup), and a look into the store by hand
          libgammu-dev)  # an independent SMS PDU decoder, for tests only
packages+=(clang)  # the library in a device's settings (C++17, no exceptions)
packages+=(tmux man-db)  # rilc monitor's test in a real terminal; the installed manual page's test
armhf=false
for opt in "$@"; do
    case "$opt" in
    --fuzz) packages+=(libclang-rt-14-dev) ;;
    --armhf)
        armhf=true
        packages+=(g++-arm-linux-gnueabihf qemu-user qemu-user-binfmt binfmt-support
                   libc6:armhf libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf
                   libsqlite3-dev:armhf) ;;
    *) echo "install-deps: unknown option $opt" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null; then
    as_root=(sudo)
else
    echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
    exit 1
fi
# The armhf runtimes (and SQLite, whose shared files both architectures install) at exactly the
# host's versions: apt would otherwise upgrade the host's.
pinned=()
for p in "${missing[@]}"; do
    case "$p" in
    libc6:armhf) pinned+=("libc6:armhf=$(dpkg-query -W -f='${Version}' libc6)") ;;
    libstdc++6:armhf) pinned+=("libstdc++6:armhf=$(dpkg-query -W -f='${Version}' libstdc++6)") ;;
    libsqlite3-dev:armhf) pinned+=("libsqlite3-dev:armhf=$(dpkg-query -W -f='${Version}' libsqlite3-dev)") ;;
    *) pinned+=("$p") ;;
    esac
done
echo "install-deps: installing ${pinned[*]}"
export DEBIAN_FRONTEND=noninteractive
if $armhf && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${as_root[@]}" dpkg --add-architecture armhf
fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${pinned[@]}"
