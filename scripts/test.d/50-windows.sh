#!/usr/bin/env bash
# Cross-builds the Qt-free Windows side (dhcp/, adapter/, the start-up seam of app/) with MinGW-w64 and runs
# its tests under Wine. Wine takes its network adapters from the network namespace that its server
# runs in, so the whole build and test run happens inside a namespace made here, with one veth
# adapter of known address and MAC whose peer sits in a second namespace. Nothing reaches the host's
# network; both namespaces are removed on exit.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${ZANDREL_ROOT:-$(cd "$here/../.." && pwd)}
build=${ZANDREL_BUILD_ROOT:-$root/build}/windows
prefix=$build/wineprefix

ADAPTER_ADDRESS=10.213.47.1
PEER_ADDRESS=10.213.47.2
ADAPTER_MAC=02:5a:4e:d1:00:01

wine_env() {
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
}

# Runs inside the namespace: a persistent Wine server (so each test start takes milliseconds), the
# cross build and the tests.
inside() {
    wine_env
    local wine=$root/cmake/wine-run.sh
    # Optimised but without debug information: static linking of debug builds is what takes long.
    # Test discovery is left to test time, so that building runs no Windows executable.
    cmake -S "$root" -B "$build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZANDREL_WINEPREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
        -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
        -DZANDREL_WITH_QT=OFF -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=OFF -DZANDREL_BUILD_FUZZ=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)"

    # Started now, after the build: Wine's services take the adapters of the namespace they start in
    # and inherit standard output, which they must not hold open for the caller.
    mkdir -p "$prefix"
    wineserver -p >/dev/null 2>&1
    timeout 120 "$wine" "$prefix" wineboot -i >/dev/null 2>&1 || true

    # Each test executable runs once as a whole (one Wine start each, not one per test case).
    export ZANDREL_TEST_ADAPTER_ADDRESS=$ADAPTER_ADDRESS ZANDREL_TEST_ADAPTER_MAC=$ADAPTER_MAC
    local failed=0 ran=0 exe
    while IFS= read -r exe; do
        ran=$((ran + 1))
        echo "--- $(basename "$exe")"
        if ! (cd "$(dirname "$exe")" && timeout 120 "$wine" "$prefix" "$exe" --gtest_brief=1); then
            echo "--- $(basename "$exe") FAILED"
            failed=$((failed + 1))
        fi
    done < <(find "$build/tests" -name '*.exe' | sort)
    echo "windows: $((ran - failed)) passed, $failed failed"
    ((ran > 0 && failed == 0))
}

if [[ ${1:-} == --inside ]]; then
    inside
    exit
fi

bash "$root/scripts/install-deps.sh" windows
mkdir -p "$build"

ns=zandrel-win-$$
cleanup() {
    # Ends only this prefix's Wine server and the Wine processes it runs.
    (wine_env && wineserver -k) >/dev/null 2>&1 || true
    ip netns del "${ns}-a" 2>/dev/null || true
    ip netns del "${ns}-b" 2>/dev/null || true
}
trap cleanup EXIT
cleanup

ip netns add "${ns}-a"
ip netns add "${ns}-b"
ip link add zw0 netns "${ns}-a" address "$ADAPTER_MAC" type veth peer name zw1 netns "${ns}-b"
ip -n "${ns}-a" addr add "$ADAPTER_ADDRESS/24" dev zw0
ip -n "${ns}-b" addr add "$PEER_ADDRESS/24" dev zw1
ip -n "${ns}-a" link set lo up
ip -n "${ns}-a" link set zw0 up
ip -n "${ns}-b" link set zw1 up

timeout 600 ip netns exec "${ns}-a" bash "${BASH_SOURCE[0]}" --inside
