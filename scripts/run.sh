#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZANDREL_BUILD_ROOT:-$root/build}/run

bash "$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$build" -G Ninja -DZANDREL_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

# Until the window exists this shows the DHCP engine at work in network namespaces of its own.
exec bash "$root/scripts/demo-dhcp.sh" "$build"
