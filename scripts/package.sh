#!/usr/bin/env bash
# Builds the Debian package of Zandrel: the window installed below /usr as a plain program with its
# images, desktop entry, icon and polkit action, and its zandrel-helper, to which the postinst gives the
# group netdev and the network capabilities (the window gets none). Prints the package's path as its
# last line.
# ZANDREL_PACKAGE_BUILD names an existing build folder to pack instead of a fresh release build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZANDREL_PACKAGE_BUILD:-${ZANDREL_BUILD_ROOT:-$root/build}/package}

bash "$root/scripts/install-deps.sh" build package
# The polkit action and the program's own idea of where it is installed both need the /usr prefix.
if [[ -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
ls -t "$build"/zandrel_*.deb | head -1
