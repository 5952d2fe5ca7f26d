#!/usr/bin/env bash
# Makes Qt 6.4.2 for MinGW-w64 (x86_64) ready for the Windows build and prints its prefix (the folder
# holding bin/, lib/cmake/ and plugins/) as its last line.
#
# The tree comes from the prebuilt tarball qtbase-6.4.2-mingw-w64-x86_64.tar.zst in the folder
# windows-qt beside the repository (ZANDREL_WINDOWS_QT_DIR names another folder). It is checked by
# its sha256 and unpacked once into a cache folder outside every build tree
# (${XDG_CACHE_HOME:-~/.cache}/zandrel/); later runs find it there. Without the tarball,
# scripts/build-windows-qt.sh builds the same tree from Debian's source package (about an hour).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

QT_VERSION=6.4.2
TARBALL_NAME=qtbase-$QT_VERSION-mingw-w64-x86_64.tar.zst
TARBALL_SHA256=31c6ccaf01ab287c6dbbaa83652fd8c37dfd19d9fbfae889b466b68b2c23115a
cache=${ZANDREL_WINDOWS_QT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zandrel/qt-$QT_VERSION-mingw-w64-${TARBALL_SHA256:0:12}}

# The folder beside the repository; a linked worktree looks beside the main checkout as well.
find_tarball() {
    local dirs=() common
    [[ -n ${ZANDREL_WINDOWS_QT_DIR:-} ]] && dirs+=("$ZANDREL_WINDOWS_QT_DIR")
    dirs+=("$root/../shared/windows-qt")
    if common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null); then
        dirs+=("$(dirname "$common")/../shared/windows-qt")
    fi
    local dir
    for dir in "${dirs[@]}"; do
        if [[ -f $dir/$TARBALL_NAME ]]; then
            echo "$dir/$TARBALL_NAME"
            return 0
        fi
    done
    return 1
}

if [[ -f $cache/.complete ]]; then
    echo "$cache/$QT_VERSION"
    exit 0
fi

if tarball=$(find_tarball); then
    echo "windows-qt: checking $tarball" >&2
    actual=$(sha256sum "$tarball" | cut -d' ' -f1)
    if [[ $actual != "$TARBALL_SHA256" ]]; then
        echo "windows-qt: $tarball has sha256 $actual, expected $TARBALL_SHA256; not used" >&2
        exit 1
    fi
    # Unpacked beside the cache and moved in whole, so that an interrupted run leaves no half tree.
    partial=$cache.partial.$$
    rm -rf "$partial"
    mkdir -p "$partial"
    trap 'rm -rf "$partial"' EXIT
    zstd -dc "$tarball" | tar -x -C "$partial"
    touch "$partial/.complete"
    rm -rf "$cache"
    mv "$partial" "$cache"
    trap - EXIT
else
    echo "windows-qt: $TARBALL_NAME not found beside the repository; building it from source" >&2
    bash "$here/build-windows-qt.sh" "$cache" >&2
fi
echo "$cache/$QT_VERSION"
