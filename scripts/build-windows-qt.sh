#!/usr/bin/env bash
# Builds Qt 6.4.2 (qtbase only) for Windows with MinGW-w64 from Debian's qt6-base source package and
# installs it to DEST/6.4.2 (DEST: the first argument). scripts/windows-qt.sh calls it when the
# prebuilt tarball is missing. The result is the tree that tarball holds: Core, Gui, Widgets and Test as
# DLLs with their CMake packages, the windows platform plugin, the windowsvista style and the image
# formats, no network, SQL, D-Bus, OpenGL or printing, the bundled third-party libraries throughout.
# Qt's host tools (moc, rcc, uic) stay the host's own of the same version (QT_HOST_PATH=/usr).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dest=${1:?usage: build-windows-qt.sh DEST}
QT_VERSION=6.4.2
DEBIAN_VERSION=6.4.2+dfsg-10

echo "build-windows-qt: building Qt $QT_VERSION for MinGW-w64 from source; this takes about an hour" \
     "(2 cores) and ~1.2 GiB of disk." >&2

bash "$here/install-deps.sh" windows
# The host side: the same Qt version's tools, and what the source needs to configure and build.
for pkg in cmake ninja-build qt6-base-dev qt6-base-dev-tools dpkg-dev; do
    dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -q '^installed$' ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$pkg"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zandrel-qt-build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The source package, through apt with a deb-src entry for bookworm of its own (the machine's lists
# are left as they are).
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial"
echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt_dir/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o Dir::State::Lists="$apt_dir/lists")
apt-get "${apt_opts[@]}" update
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only "qt6-base=$DEBIAN_VERSION" &&
     dpkg-source -x qt6-base_"$DEBIAN_VERSION".dsc src >/dev/null)
src=$work/src

# With Direct2D off, Qt 6.4.2's windows platform plugin still refers to the DirectWrite font database,
# which is built only with Direct2D: a link error in qwindows.dll without this change.
sed -i 's/#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
    "$src/src/plugins/platforms/windows/qwindowsintegration.cpp"
[[ $(grep -c 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' \
    "$src/src/plugins/platforms/windows/qwindowsintegration.cpp") == 2 ]] ||
    { echo "build-windows-qt: the DirectWrite change did not apply" >&2; exit 1; }

# Qt's own build uses the toolchain of this project's build (libraries from the MinGW sysroot only).
cat >"$work/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN

prefix=$work/install/$QT_VERSION
system_libs=()
for lib in zlib png jpeg freetype harfbuzz pcre2 doubleconversion textmarkdownreader; do
    system_libs+=("-DFEATURE_system_$lib=OFF")
done
cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DINPUT_opengl=no -DFEATURE_opengl=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=ON \
    -DFEATURE_tabletevent=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF -DFEATURE_zstd=OFF \
    "${system_libs[@]}"
cmake --build "$work/build" -j"$(nproc)"
cmake --install "$work/build"
find "$prefix" -name '*.dll' -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

# Moved into place whole, so that a failed build leaves no half tree behind.
mkdir -p "$dest"
rm -rf "${dest:?}/$QT_VERSION"
mv "$prefix" "$dest/$QT_VERSION"
touch "$dest/.complete"
echo "build-windows-qt: installed to $dest/$QT_VERSION" >&2
