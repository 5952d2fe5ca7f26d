#!/usr/bin/env bash
# Builds the Windows program with MinGW-w64 and Qt for MinGW (scripts/windows-qt.sh) and packs it as
# build/package/zandrel-<version>-win64.zip: one folder zandrel-<version>-win64 holding zandrel.exe,
# the Qt DLLs and plugins, the MinGW runtime DLLs, the images and LIESMICH.txt, exactly what the
# install rules of cmake/install.cmake put there. Prints the zip's path as its last line.
# ZANDREL_WINDOWS_BUILD names an existing cross build folder to pack instead (scripts/test.d/50-windows.sh
# passes its own).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${ZANDREL_BUILD_ROOT:-$root/build}
build=${ZANDREL_WINDOWS_BUILD:-$build_root/windows-release}
out=$build_root/package

bash "$root/scripts/install-deps.sh" windows
if [[ ! -f $build/CMakeCache.txt ]]; then
    qt=$(bash "$root/scripts/windows-qt.sh" | tail -1)
    cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_PREFIX_PATH="$qt" -DCMAKE_BUILD_TYPE=Release \
        -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_BENCH=OFF -DZANDREL_BUILD_FUZZ=OFF >/dev/null
fi
cmake --build "$build" --target zandrel -j"$(nproc)"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=zandrel-$version-win64
stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null

mkdir -p "$out"
rm -f "$out/$name.zip"
(cd "$stage" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")
echo "$out/$name.zip"
