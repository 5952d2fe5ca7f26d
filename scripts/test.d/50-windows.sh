#!/usr/bin/env bash
# The whole program for Windows: cross-built with MinGW-w64 and Qt for MinGW (scripts/windows-qt.sh),
# every test executable run under Wine (a table of their counts at the end), then the Windows zip of
# scripts/package-windows.sh unpacked into an empty folder and started in a fresh Wine prefix on a
# virtual X server: the main window must appear, also when the program's own environment has no
# DISPLAY, and its screenshot and the configuration dialog's are kept in the build tree.
#
# Wine takes its network adapters from the network namespace that its server runs in, so everything
# runs inside a namespace made here, with one veth adapter of known address and MAC whose peer sits in a
# second namespace. Nothing reaches the host's network; both namespaces are removed on exit.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${ZANDREL_ROOT:-$(cd "$here/../.." && pwd)}
build_root=${ZANDREL_BUILD_ROOT:-$root/build}
build=$build_root/windows
prefix=$build/wineprefix
VERSION=1.7.1
WINDOW_TITLE="Zandrel v$VERSION"

ADAPTER_ADDRESS=10.213.47.1
PEER_ADDRESS=10.213.47.2
ADAPTER_MAC=02:5a:4e:d1:00:01

wine_env() {
    export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

# A Unix folder as Wine names it.
wine_path() {
    echo "Z:${1//\//\\}"
}

seconds_since() {
    echo $(($(date +%s) - $1))
}

# The cross build: the program, its tests, and the Qt-free core's configuration through the same
# toolchain file.
build_all() {
    local qt=$1 launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Optimised but without debug information. Test discovery is left to test time, so that building
    # runs no Windows executable.
    cmake -S "$root" -B "$build" -G Ninja -Wno-dev "${launcher[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$qt" \
        -DZANDREL_WINEPREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
        -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
        -DZANDREL_WITH_QT=ON -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=OFF -DZANDREL_BUILD_FUZZ=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)"
    cmake -S "$root" -B "$build-core" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DZANDREL_WITH_QT=OFF -DZANDREL_BUILD_TESTS=ON >/dev/null
}

# Runs every cross-built test executable once as a whole and prints a table of their counts.
run_tests() {
    local qt=$1
    mkdir -p "$prefix"
    wine_env "$prefix"
    # Started after the build: Wine's services take the adapters of the namespace they start in and
    # inherit standard output, which they must not hold open for the caller.
    wineserver -p >/dev/null 2>&1
    timeout 120 "$root/cmake/wine-run.sh" "$prefix" wineboot -i >/dev/null 2>&1 || true

    local runtime
    runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
    # The tests find Qt and the MinGW runtime through WINEPATH; the zip below must not need it.
    export WINEPATH="$(wine_path "$qt/bin");$(wine_path "$runtime");$(wine_path /usr/x86_64-w64-mingw32/lib)"
    export ZANDREL_TEST_ADAPTER_ADDRESS=$ADAPTER_ADDRESS ZANDREL_TEST_ADAPTER_MAC=$ADAPTER_MAC
    local failed=0 table="" exe name log started ran passed skipped failures status
    log=$(mktemp)
    while IFS= read -r exe; do
        name=$(basename "$exe" .exe)
        echo "--- $name"
        started=$(date +%s)
        status=ok
        if ! (cd "$(dirname "$exe")" && timeout 300 "$root/cmake/wine-run.sh" "$prefix" "$exe" --gtest_brief=1) \
            >"$log" 2>&1; then
            status=FAILED
            failed=$((failed + 1))
        fi
        cat "$log"
        passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
        skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
        ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tail -1)
        # The brief output names failed cases but does not count them.
        failures=$((${ran:-0} - ${passed:-0} - ${skipped:-0}))
        table+=$(printf '%-28s %7s %8s %7s %6ss  %s' "$name" "${passed:-0}" "${skipped:-0}" "${failures:-0}" \
            "$(seconds_since "$started")" "$status")$'\n'
    done < <(find "$build/tests" -name '*.exe' | sort)
    rm -f "$log"
    unset WINEPATH
    wineserver -k >/dev/null 2>&1 || true
    printf '\n%-28s %7s %8s %7s %7s  %s\n' "test executable" passed skipped failed time status
    printf '%s' "$table"
    [[ -n $table && $failed == 0 ]]
}

# Every DLL that a file of the unpacked zip imports is in the zip or is one of Windows' own (a
# fresh prefix's system32, or an API set).
check_imports() {
    local folder=$1 system32=$2 missing=0 file dll
    while IFS= read -r file; do
        while IFS= read -r dll; do
            # API sets are names the loader maps to system libraries, not files.
            [[ ${dll,,} == api-ms-win-* || ${dll,,} == ext-ms-win-* ]] && continue
            if [[ -z $(find "$folder" "$system32" -maxdepth 2 -iname "$dll" -print -quit) ]]; then
                echo "windows: $(basename "$file") needs $dll, which the zip lacks" >&2
                missing=1
            fi
        done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
    done < <(find "$folder" -iname '*.exe' -o -iname '*.dll')
    return $missing
}

# The X tools are bounded in time: one that hangs on the server must not hold the phase.
x_tool() {
    timeout 20 "$@"
}

# Waits for a top-level window of the exact title; prints its id.
wait_for_window() {
    local title=$1 seconds=$2 id
    for ((i = 0; i < seconds * 2; i++)); do
        id=$(x_tool xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -1) || true
        if [[ -n $id ]]; then
            echo "$id"
            return 0
        fi
        sleep 0.5
    done
    return 1
}

screenshot() {
    local file=$1
    x_tool import -window root "$file" || echo "windows: no screenshot $file" >&2
    echo "windows: screenshot $file"
}

# The first field after the start's focus ("IP-Adresse") shows its text: emptied with Backspace (Tab
# selected all of it), the window must change by more than the cursor and the focus line do. A platform
# font engine that places a line edit's text outside the field leaves the two screenshots alike. Undo
# puts the text back.
check_field_text() {
    local id=$1 shots=$2 changed
    x_tool xdotool windowactivate --sync "$id" 2>/dev/null || x_tool xdotool windowfocus --sync "$id" || true
    x_tool xdotool key --clearmodifiers Tab
    sleep 1
    screenshot "$shots/field_filled.png"
    x_tool xdotool key --clearmodifiers BackSpace
    sleep 1
    screenshot "$shots/field_emptied.png"
    x_tool xdotool key --clearmodifiers ctrl+z
    # compare prints the count on standard error, in exponent notation when it is large.
    changed=$(x_tool compare -metric AE -fuzz 10% "$shots/field_filled.png" "$shots/field_emptied.png" null: 2>&1 |
        awk '{ printf "%d", $1 }') || true
    echo "windows: emptying the field changed $changed pixels"
    [[ $changed =~ ^[0-9]+$ ]] && ((changed >= 200))
}

# Unpacks the zip into an empty folder and starts it in a fresh prefix on its own X server, with nothing
# on WINEPATH. A working folder of its own holds the program's state files.
start_zip() {
    local zip=$1 shots=$build/screenshots run=$build/zip-run
    rm -rf "$run" "$shots"
    mkdir -p "$run/unpacked" "$run/work" "$shots"
    (cd "$run/unpacked" && cmake -E tar xf "$zip")
    local folder=$run/unpacked/zandrel-$VERSION-win64
    [[ -f $folder/zandrel.exe ]] || { echo "windows: the zip holds no zandrel-$VERSION-win64/zandrel.exe" >&2; return 1; }

    # An X server of its own, on the first free display number. It is there before the prefix's first
    # process: Wine's desktop takes its display driver when it starts, and without a display it would
    # keep the null driver for every later window.
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$run/display" 2>/dev/null &
    xvfb=$!
    for ((i = 0; i < 100; i++)); do
        [[ -s $run/display ]] && break
        sleep 0.1
    done
    export DISPLAY=:$(head -1 "$run/display")

    local fresh=$run/wineprefix
    wine_env "$fresh"
    unset WINEPATH
    wineserver -p >/dev/null 2>&1
    timeout 120 wineboot -i >/dev/null 2>&1 || true
    local imports=ok
    check_imports "$folder" "$fresh/drive_c/windows/system32" || imports=FAILED

    local exe
    exe="$(wine_path "$folder")\\zandrel.exe"
    local first=ok again=ok second=ok fields=ok
    # First as a user starts it; then with DISPLAY removed from the program's own (Windows)
    # environment, while Wine itself keeps it to reach the X server.
    (cd "$run/work" && timeout 150 wine "$exe" >"$run/zandrel.log" 2>&1 &)
    local id
    if id=$(wait_for_window "$WINDOW_TITLE" 60); then
        sleep 2
        screenshot "$shots/main_window.png"
        if ! check_field_text "$id" "$shots"; then
            echo "windows: the line edits of the main window show no text" >&2
            fields=FAILED
        fi
        # A second start finds the first, asks it to the front and ends, saying so; the first stays.
        if ! (cd "$run/work" && timeout 60 wine "$exe" >"$run/zandrel-second.log" 2>&1) ||
            ! grep -q "auf dieser Anzeige bereits; das vorhandene Fenster wurde nach vorne geholt" \
                "$run/zandrel-second.log" || ! wait_for_window "$WINDOW_TITLE" 5 >/dev/null; then
            echo "windows: a second start did not end at the first one's window" >&2
            again=FAILED
        fi
        # The configuration dialog through the menu, as a user opens it: Alt+K, Return.
        x_tool xdotool windowactivate --sync "$id" 2>/dev/null || x_tool xdotool windowfocus --sync "$id" || true
        x_tool xdotool key --clearmodifiers alt+k
        sleep 1
        x_tool xdotool key Return
        if wait_for_window "Zandrel - Konfiguration" 20 >/dev/null; then
            sleep 2
        else
            echo "windows: the configuration dialog did not open" >&2
            first=FAILED
        fi
        screenshot "$shots/config_dialog.png"
        # "Initialisieren" (the next field after the adapter list): what Wine's WMI cannot do shows here
        # as the program's own message.
        x_tool xdotool key Tab space
        sleep 6
        screenshot "$shots/initialize.png"
        x_tool xdotool search --name "." getwindowname %@ 2>/dev/null | sed 's/^/windows: window: /' | sort -u || true
    else
        echo "windows: the window \"$WINDOW_TITLE\" did not appear" >&2
        screenshot "$shots/main_window_missing.png"
        x_tool xdotool search --name "." getwindowname %@ 2>/dev/null | sed 's/^/windows: window: /' | sort -u || true
        first=FAILED
    fi
    wineserver -k >/dev/null 2>&1 || true
    sleep 1

    wineserver -p >/dev/null 2>&1
    # cmd empties the variables in the Windows environment that zandrel.exe inherits; env.txt shows it.
    printf '@echo off\r\nset DISPLAY=\r\nset WAYLAND_DISPLAY=\r\nset >env.txt\r\n"%s"\r\n' "$exe" >"$run/work/without-display.bat"
    (cd "$run/work" && timeout 90 wine cmd /c "$(wine_path "$run/work")\\without-display.bat" \
        >"$run/zandrel-no-display.log" 2>&1 &)
    if wait_for_window "$WINDOW_TITLE" 60 >/dev/null; then
        if grep -qiE '^(DISPLAY|WAYLAND_DISPLAY)=' "$run/work/env.txt"; then
            echo "windows: the program's environment still holds a display variable" >&2
            second=FAILED
        fi
        sleep 1
        screenshot "$shots/main_window_without_display.png"
    else
        echo "windows: without DISPLAY in its environment the window \"$WINDOW_TITLE\" did not appear" >&2
        second=FAILED
    fi
    wineserver -k >/dev/null 2>&1 || true
    kill "$xvfb" 2>/dev/null || true
    xvfb=
    echo "windows: the zip's DLLs: $imports; started: $first; field text: $fields; second start: $again;" \
        "without DISPLAY: $second"
    cat "$run/zandrel.log" "$run/zandrel-second.log" "$run/zandrel-no-display.log" 2>/dev/null
    [[ $imports == ok && $first == ok && $fields == ok && $again == ok && $second == ok ]]
}

xvfb=
inside() {
    local qt=$1 started
    trap '[[ -z $xvfb ]] || kill "$xvfb" 2>/dev/null || true' EXIT
    unset DISPLAY WAYLAND_DISPLAY
    started=$(date +%s)
    build_all "$qt"
    echo "windows: built in $(seconds_since "$started") s"
    started=$(date +%s)
    # A failed test does not keep the zip from being tried: both results are reported.
    local tests=ok
    run_tests "$qt" || tests=FAILED
    echo "windows: tests ran in $(seconds_since "$started") s: $tests"
    started=$(date +%s)
    local zip
    zip=$(ZANDREL_WINDOWS_BUILD=$build bash "$root/scripts/package-windows.sh" | tail -1)
    echo "windows: $zip, $(du -k "$zip" | cut -f1) KiB:"
    python3 -m zipfile -l "$zip"
    local zip_run=ok
    start_zip "$zip" || zip_run=FAILED
    echo "windows: zip packed and started in $(seconds_since "$started") s: $zip_run"
    [[ $tests == ok && $zip_run == ok ]]
}

if [[ ${1:-} == --inside ]]; then
    inside "$2"
    exit
fi

phase_started=$(date +%s)
bash "$root/scripts/install-deps.sh" windows
qt=$(bash "$root/scripts/windows-qt.sh" | tail -1)
mkdir -p "$build"

# A prefix of its own keeps a run's namespaces apart from another run's on the same machine.
ns=${ZANDREL_WINDOWS_NETNS_PREFIX:-zandrel-win}-$$
cleanup() {
    # Ends only the Wine servers of this phase's own prefixes.
    local p
    for p in "$prefix" "$build/zip-run/wineprefix"; do
        [[ -d $p ]] && (wine_env "$p" && wineserver -k) >/dev/null 2>&1 || true
    done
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

status=0
timeout 1500 ip netns exec "${ns}-a" bash "${BASH_SOURCE[0]}" --inside "$qt" || status=$?
echo "windows: phase took $(seconds_since "$phase_started") s"
exit $status
