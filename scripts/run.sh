#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it in its working folder, which holds the
# state files (chosen adapter, prebuilt addresses) and the two images the window shows.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZANDREL_BUILD_ROOT:-$root/build}/run
work=${XDG_DATA_HOME:-$HOME/.local/share}/zandrel

bash "$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$build" -G Ninja -DZANDREL_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target zandrel

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "run: Zandrel is a desktop program; start this script from a graphical session." >&2
  exit 1
fi

mkdir -p "$work"
for image in logo.svg check.png; do
  cp -u "$root/resources/$image" "$work/$image"
done
cd "$work"
echo "run: starting Zandrel in $work"
exec "$build/app/zandrel"
