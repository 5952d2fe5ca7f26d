#!/usr/bin/env bash
# The Debian package as a user meets it: builds it, installs it, and as a throwaway member of netdev
# starts the installed program the way its desktop entry does, under Xvfb inside a network namespace
# made here. The window must come up without any pkexec (a recording stand-in is first on PATH), run
# as that user without any capability in the user's data folder, its zandrel-helper with exactly the
# network capabilities and an empty environment, and "IP-Konfiguration setzen" must change the
# namespace's veth adapter through the helper. Then, as the same user: the DHCP server that a click on
# "DHCP Server aktiv" starts serves busybox udhcpc in the peer namespace; "<DHCP>" from the drop-down gets a lease from
# dnsmasq there through the DHCP client that the helper starts; and the caller's code-loading variables
# and words (Vulkan, Mesa and EGL libraries, the VNC platform) reach no capable process: a payload that
# reports its own capabilities shows where it ran. Then the package is purged and the user removed, and
# dpkg must know nothing of the package any more. Needs root (installs a package, adds a user).
# ZANDREL_PACKAGE_TEST_PREFIX (default z11) starts the names of the user, namespaces and links, so that
# runs from several trees meet nowhere; the package itself is one per machine, and runs take turns on it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${ZANDREL_ROOT:-$(cd "$here/../.." && pwd)}

if ((EUID != 0)); then
    echo "package: needs root (installs the package and adds a user)" >&2
    exit 1
fi
bash "$root/scripts/install-deps.sh" build package package-test

prefix=${ZANDREL_PACKAGE_TEST_PREFIX:-z11}
if [[ ! $prefix =~ ^[a-z][a-z0-9]{0,5}$ ]]; then
    echo "package: ZANDREL_PACKAGE_TEST_PREFIX must be a lower-case letter and up to five letters or digits" >&2
    exit 2
fi
user=${prefix}pkg
ns=$prefix-pkg-$$
peer_ns=$prefix-pkgp-$$
adapter=${prefix}va$$
adapter=${adapter:0:15}
peer=${prefix}vb$$
peer=${peer:0:15}
adapter_mac=02:11:11:00:00:01
# The static address is the one the window's DHCP server serves from (its preset pool is
# 192.168.0.1-3); dnsmasq's segment is another.
address=192.168.0.254
gateway=192.168.0.100
peer_address=10.211.0.2
work=$(mktemp -d "/tmp/$prefix-pkg-XXXXXX")
xvfb_pid=
program_pid=
installed=

fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}

# Runs the command every 0.1 s until it succeeds, TRIES times at most; its status is the last run's.
wait_until() { # tries command...
    local tries=$1 _
    shift
    for _ in $(seq $((tries - 1))); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

# Ends every process in this run's namespaces: the window, Xvfb, dnsmasq, and the DHCP clients that
# outlive the window by design.
stop_namespace_processes() {
    local space pids
    for space in "$ns" "$peer_ns"; do
        pids=$(ip netns pids "$space" 2>/dev/null || true)
        [[ -n $pids ]] || continue
        kill $pids 2>/dev/null || true
        for _ in $(seq 50); do
            [[ -z $(ip netns pids "$space" 2>/dev/null) ]] && break
            sleep 0.1
        done
        pids=$(ip netns pids "$space" 2>/dev/null || true)
        [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
    done
}

cleanup() {
    set +e
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    stop_namespace_processes
    ip netns del "$ns" 2>/dev/null
    ip netns del "$peer_ns" 2>/dev/null
    if [[ -n $installed ]]; then
        apt-get purge -y -q -o DPkg::Lock::Timeout=600 zandrel >/dev/null 2>&1 ||
            dpkg --purge zandrel >/dev/null 2>&1
    fi
    if id "$user" >/dev/null 2>&1; then
        # Qt's stand-in for a missing XDG_RUNTIME_DIR.
        [[ $(stat -c %U "/tmp/runtime-$user" 2>/dev/null) == "$user" ]] && rm -rf "/tmp/runtime-$user"
        userdel -r "$user" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- Build and install ------------------------------------------------------------------------------
# A build that the CI run made already is packed as it is; otherwise package.sh makes a release build.
if [[ -n ${ZANDREL_BUILD_ROOT:-} && -f $ZANDREL_BUILD_ROOT/test/CMakeCache.txt ]]; then
    export ZANDREL_PACKAGE_BUILD=$ZANDREL_BUILD_ROOT/test
fi
deb=$(bash "$root/scripts/package.sh" | tail -1)
[[ -f $deb ]] || fail "no package built"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail "Depends lack the linked Qt libraries"
dpkg-deb -f "$deb" Depends | grep -q 'udhcpc' || fail "Depends lack udhcpc"
dpkg-deb -f "$deb" Recommends | grep -q 'ieee-data' || fail "Recommends lack ieee-data (the lease list's device makers)"

# One run at a time installs the package on this machine.
exec 8>/run/lock/zandrel-package-test.lock
flock -w 1800 8 || fail "another run kept the package test's lock for half an hour"
if dpkg-query -W -f='${db:Status-Status}' zandrel 2>/dev/null | grep -q installed; then
    fail "a zandrel package is installed already; this test would remove it"
fi
installed=yes
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "$deb" >/dev/null

program=/usr/bin/zandrel
helper=/usr/libexec/zandrel/zandrel-helper
[[ $(stat -c '%U:%G %a' "$program") == "root:root 755" ]] ||
    fail "installed program is $(stat -c '%U:%G %a' "$program"), not root:root 755"
[[ -z $(getcap "$program") ]] || fail "the window carries capabilities: $(getcap "$program")"
[[ $(stat -c '%U:%G %a' "$helper") == "root:netdev 750" ]] ||
    fail "installed helper is $(stat -c '%U:%G %a' "$helper"), not root:netdev 750"
caps=$(getcap "$helper")
for cap in cap_net_admin cap_net_bind_service cap_net_raw; do
    [[ $caps == *"$cap"* && $caps == *"=ep" ]] || fail "the helper's file capabilities are '$caps'"
done
desktop=/usr/share/applications/zandrel.desktop
desktop-file-validate "$desktop" || fail "desktop entry is not valid"
[[ -f /usr/share/icons/hicolor/scalable/apps/zandrel.svg ]] || fail "no icon"
policy=/usr/share/polkit-1/actions/de.zandrel.zandrel.configure-network.policy
grep -q "exec.path\">$helper<" "$policy" || fail "polkit action does not name the helper"
! grep -rqs allow_gui /usr/share/polkit-1/actions/de.zandrel.* || fail "a polkit action of ours has allow_gui"

# --- A user, a display, an adapter -------------------------------------------------------------------
id "$user" >/dev/null 2>&1 && fail "user $user exists already"
useradd --create-home --user-group --groups netdev --shell /bin/sh "$user"
home=$(getent passwd "$user" | cut -d: -f6)
data=$home/.local/share/zandrel

ip netns add "$ns"
ip netns add "$peer_ns"
ip link add "$adapter" address "$adapter_mac" netns "$ns" type veth peer name "$peer" netns "$peer_ns"
ip -n "$ns" link set lo up
ip -n "$ns" link set "$adapter" up
ip -n "$peer_ns" link set "$peer" up
ip -n "$peer_ns" addr add "$peer_address/24" dev "$peer"

# The adapter chosen beforehand, as the configuration dialog stores it; written by the user.
interface_key=$(printf '%s' "$adapter" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
interface_key=$(printf '%-32s' "$interface_key" | tr ' ' 0)
interface_key="{${interface_key:0:8}-${interface_key:8:4}-${interface_key:12:4}-${interface_key:16:4}-${interface_key:20:12}}"
runuser -u "$user" -- sh -c "mkdir -p -m 0700 '$data' && printf '%s' '${adapter_mac^^}' >'$data/mac_selected_nic.dat' &&
    printf '%s' 'SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\$interface_key' >'$data/reg_path_selected_nic.dat'"

# Any pkexec the program starts is this stand-in, which only leaves a mark.
mkdir -p "$work/bin"
chmod 0755 "$work" "$work/bin"
cat >"$work/bin/pkexec" <<EOF
#!/bin/sh
echo "pkexec \$*" >>"$work/pkexec-ran"
exit 127
EOF
chmod 0755 "$work/bin/pkexec"
chmod 0777 "$work"

exec 3>"$work/display"
# -noreset: the window starts many times here, and a server that resets when its last client has gone
# refuses the next one for a moment.
ip netns exec "$ns" Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 8>&- &
xvfb_pid=$!
exec 3>&-
display_written() { [[ -s $work/display ]]; }
wait_until 100 display_written || true
display=:$(head -1 "$work/display")
[[ $display != : ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"

# --- Start it as the desktop entry does ------------------------------------------------------------
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
user_env=(env -i HOME="$home" USER="$user" LOGNAME="$user" DISPLAY="$display" LANG=C.UTF-8
    PATH="$work/bin:/usr/local/bin:/usr/bin:/bin")
# start_as_user LOG [NAME=VALUE ...] -- COMMAND WORDS: in the namespace as the user, from the home folder,
# with only the variables of a desktop session and those given. ip netns exec, setpriv and the shell each
# replace themselves, so program_pid is the program's own pid.
start_as_user() {
    local log=$1 vars=()
    shift
    while [[ $1 != -- ]]; do
        vars+=("$1")
        shift
    done
    shift
    ip netns exec "$ns" setpriv --reuid="$user" --regid="$user" --init-groups -- \
        "${user_env[@]}" "${vars[@]}" /bin/sh -c "cd && exec $*" >"$log" 2>&1 8>&- &
    program_pid=$!
}
stop_program() {
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=
}
in_display() { ip netns exec "$ns" env DISPLAY="$display" "$@"; }
holds_address() { ip -n "$ns" -4 addr show dev "$adapter" | grep -q "inet $1"; } # address/prefix
routes_via() { ip -n "$ns" -4 route show default | grep -q "via $1 dev $adapter"; }
main_window() { in_display timeout "$1" xdotool search --sync --onlyvisible --name '^Zandrel v1\.7\.1$' | head -1; }
cap_eff() { awk '/^CapEff:/ {print $2}' "/proc/$1/status"; }
# The capability sets of a process, as the closing lines print them.
caps_of() { awk '/^Cap(Eff|Prm|Amb):/ {printf "%s%s", sep, $1 $2; sep = " "}' "/proc/$1/status"; }
helper_of() { pgrep -P "$1" -x zandrel-helper | head -1; }
none=0000000000000000
network_caps=0000000000003400

start_as_user "$work/program.log" -- "$exec_line"
window=$(main_window 30) || fail "no window appeared: $(cat "$work/program.log")"
[[ ! -e $work/pkexec-ran ]] || fail "pkexec was started: $(cat "$work/pkexec-ran")"

status=/proc/$program_pid/status
[[ $(awk '/^Uid:/ {print $3}' "$status") == $(id -u "$user") ]] || fail "the program does not run as the user"
[[ $(cap_eff "$program_pid") == 0000000000000000 ]] || fail "the window has CapEff $(cap_eff "$program_pid")"
helper_pid=$(pgrep -P "$program_pid" -x zandrel-helper | head -1) || fail "no helper runs for the window"
[[ $(cap_eff "$helper_pid") == 0000000000003400 ]] ||
    fail "the helper has CapEff $(cap_eff "$helper_pid"), not the three network capabilities"
[[ $(awk '/^Uid:/ {print $3}' "/proc/$helper_pid/status") == $(id -u "$user") ]] ||
    fail "the helper does not run as the user"
[[ $(tr '\0' '\n' <"/proc/$helper_pid/environ") == "PATH=/usr/sbin:/usr/bin:/sbin:/bin" ]] ||
    fail "the helper kept variables: $(tr '\0' ' ' <"/proc/$helper_pid/environ")"
[[ $(readlink "/proc/$helper_pid/cwd") == / ]] || fail "the helper works in $(readlink "/proc/$helper_pid/cwd")"
[[ $(readlink "/proc/$program_pid/cwd") == "$data" ]] ||
    fail "works in $(readlink "/proc/$program_pid/cwd"), not $data"
[[ $(stat -c %a "$data") == 700 ]] || fail "data folder is $(stat -c %a "$data"), not 700"
# The data folder holds no images: the window icon comes from the installed copy.
[[ ! -e $data/logo.svg ]] || fail "logo.svg in the data folder"
# Read the whole property before looking into it: grep -q would stop reading early, and under pipefail
# xprop's resulting SIGPIPE would fail the check now and then.
icon=$(in_display xprop -id "$window" _NET_WM_ICON 2>&1 || true)
[[ $icon == *'Icon ('* ]] || fail "the window has no icon: ${icon:0:300}"

# --- "IP-Konfiguration setzen" --------------------------------------------------------------------
# The keyboard starts on the drop-down of prebuilt addresses; the address, mask and gateway fields and
# the button follow it in the tab order.
in_display xdotool windowfocus --sync "$window"
sleep 0.5
in_display xdotool key --delay 50 Tab type --delay 30 "$address"
in_display xdotool key --delay 50 Tab type --delay 30 255.255.255.0
in_display xdotool key --delay 50 Tab type --delay 30 "$gateway"
in_display xdotool key --delay 50 Tab space
wait_until 100 holds_address "$address/24" ||
    fail "the adapter did not get $address/24: $(ip -n "$ns" -4 addr show dev "$adapter"; cat "$work/program.log")"
wait_until 50 routes_via "$gateway" ||
    fail "no default route via $gateway: $(ip -n "$ns" -4 route)"
# The success box comes up; the state files are still the user's.
in_display timeout 10 xdotool search --sync --onlyvisible --name '^Zandrel$' >/dev/null ||
    fail "no message box after the change"
[[ $(stat -c %U "$data/mac_selected_nic.dat") == "$user" ]] || fail "state file changed owner"
[[ ! -e $work/pkexec-ran ]] || fail "pkexec was started: $(cat "$work/pkexec-ran")"
kill -0 "$program_pid" || fail "the program ended"

stop_program

# --- The DHCP server switched on in the window serves the peer namespace ----------------------------
# The window starts with the adapter's static address in its fields and the preset client addresses.
# "DHCP Server aktiv" is ticked by a mouse click. Where the box is shows on the screen: it is the tenth
# stop in the tab order after the drop-down, and its focus frame is the lowest of what changes when the
# focus moves onto it from the DNS field.
check_box_position() { # before.ppm after.ppm: prints "x y" of the box in the frame that appeared
    python3 - "$@" <<'EOF'
import sys

def pixels(path):
    magic, size, depth, rest = open(path, "rb").read().split(b"\n", 3)
    width, height = map(int, size.split())
    if magic != b"P6" or depth != b"255":
        sys.exit(f"{path}: not an 8-bit PPM")
    return width, height, rest

width, height, before = pixels(sys.argv[1])
after = pixels(sys.argv[2])[2]
row = width * 3
blocks = []  # (top, bottom, left, right) of rows that changed, a few pixels apart at most
for y in range(height):
    a, b = before[y * row:(y + 1) * row], after[y * row:(y + 1) * row]
    if a == b:
        continue
    xs = [x for x in range(width) if a[x * 3:x * 3 + 3] != b[x * 3:x * 3 + 3]]
    if blocks and y - blocks[-1][1] <= 3:
        top, _, left, right = blocks[-1]
        blocks[-1] = (top, y, min(left, xs[0]), max(right, xs[-1]))
    else:
        blocks.append((y, y, xs[0], xs[-1]))
if not blocks:
    sys.exit("the focus frame did not show")
top, bottom, left, _ = blocks[-1]
# The box itself sits square at the frame's left end.
half = (bottom - top) // 2
print(left + half, top + half)
EOF
}
cat >"$work/peer-hook" <<EOF
#!/bin/sh
# Only notes the lease: the peer keeps its own address.
case \$1 in bound | renew) echo "\$ip \$subnet \$serverid" >"$work/peer-lease" ;; esac
EOF
chmod 0755 "$work/peer-hook"
start_as_user "$work/server.log" -- "$program"
window=$(main_window 30) || fail "no window appeared for the server: $(cat "$work/server.log")"
in_display xdotool windowfocus --sync "$window"
sleep 0.5
in_display xdotool key --delay 80 Tab Tab Tab Tab Tab Tab Tab Tab Tab
sleep 0.5
in_display import -window root -depth 8 "ppm:$work/focus-before.ppm"
in_display xdotool key Tab
sleep 0.5
in_display import -window root -depth 8 "ppm:$work/focus-after.ppm"
box=$(check_box_position "$work/focus-before.ppm" "$work/focus-after.ppm") || fail "the check box was not found on the screen"
# The focus moves on first, so that the mouse alone ticks the box.
in_display xdotool key Tab
sleep 0.3
# shellcheck disable=SC2086 # "x y"
in_display xdotool mousemove --sync $box click 1
ip netns exec "$peer_ns" timeout 60 udhcpc -f -q -n -i "$peer" -s "$work/peer-hook" -t 20 -T 2 -A 1 \
    >"$work/peer-udhcpc.log" 2>&1 8>&- || true
[[ -s $work/peer-lease ]] ||
    fail "the window's DHCP server gave $peer no lease (clicked at $box): $(cat "$work/peer-udhcpc.log" "$work/server.log")"
read -r leased leased_mask server_id <"$work/peer-lease"
[[ $leased =~ ^192\.168\.0\.[123]$ && $leased_mask == 255.255.255.0 && $server_id == "$address" ]] ||
    fail "the peer's lease is '$(cat "$work/peer-lease")', not one of the window's client addresses from $address"
# The server's socket came from the helper; only the window, without any right, holds it now.
holders=$(ip netns exec "$ns" ss -Huanp 'sport = :67' | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
[[ $holders == "$program_pid" ]] || fail "port 67 is held by '$holders', not by the window $program_pid alone"
[[ $(cap_eff "$program_pid") == "$none" ]] || fail "the serving window has CapEff $(cap_eff "$program_pid")"
helper_pid=$(helper_of "$program_pid") || fail "no helper runs for the serving window"
echo "package: a click at $box switched the window's DHCP server on; it gave $peer $leased; port 67 held by the window only"
stop_program

# --- DHCP on the unmanaged link, through the helper's DHCP client -------------------------------------
ip netns exec "$peer_ns" timeout 300 dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
    --interface="$peer" --bind-interfaces --dhcp-range=10.211.0.100,10.211.0.110,255.255.255.0,2m \
    --dhcp-option=option:router,"$peer_address" --dhcp-leasefile="$work/dnsmasq.leases" \
    --user=root --group=root --pid-file= >"$work/dnsmasq.log" 2>&1 8>&- &
start_as_user "$work/dhcp.log" -- "$program"
window=$(main_window 30) || fail "no window appeared for DHCP: $(cat "$work/dhcp.log")"
in_display xdotool windowfocus --sync "$window"
sleep 0.5
# "<DHCP>" follows "<Wie angegeben>" in the drop-down; Enter on the closed box applies it.
in_display xdotool key --delay 80 Down Return
lease_address() { ip -n "$ns" -4 addr show dev "$adapter" | grep -o 'inet 10\.211\.0\.1[01][0-9]/24' || true; }
leased() { [[ -n $(lease_address) ]]; }
wait_until 300 leased || fail "no lease from dnsmasq on $adapter: $(ip -n "$ns" -4 addr show dev "$adapter"
    cat "$work/dnsmasq.log" "$work/dhcp.log")"
wait_until 50 routes_via "$peer_address" ||
    fail "no default route via $peer_address from the lease: $(ip -n "$ns" -4 route)"
! ip -n "$ns" -4 addr show dev "$adapter" | grep -q "inet $address/" || fail "the static address stayed beside the lease"
grep -qi "$adapter_mac" "$work/dnsmasq.leases" || fail "dnsmasq knows no lease for $adapter_mac"
in_display timeout 10 xdotool search --sync --onlyvisible --name '^Zandrel$' >/dev/null ||
    fail "no message box after the lease"

# The whole session as it runs: the window, its helper, and the DHCP client that the helper started.
uid=$(id -u "$user")
client_pid=$(cat "/run/zandrel/$uid/udhcpc.$adapter.pid" 2>/dev/null) || fail "no pid file of the DHCP client"
[[ $(tr '\0' ' ' <"/proc/$client_pid/cmdline") == *udhcpc* ]] || fail "pid $client_pid is no udhcpc"
[[ $(awk '/^Uid:/ {print $3}' "/proc/$client_pid/status") == "$uid" ]] || fail "the DHCP client does not run as the user"
! tr '\0' '\n' <"/proc/$client_pid/environ" | grep -Eq "^(HOME|DISPLAY|USER)=" ||
    fail "the DHCP client kept the caller's variables: $(tr '\0' ' ' <"/proc/$client_pid/environ")"
helper_pid=$(helper_of "$program_pid") || fail "no helper runs for the DHCP window"
[[ $(cap_eff "$program_pid") == "$none" ]] || fail "the window has CapEff $(cap_eff "$program_pid")"
[[ $(cap_eff "$helper_pid") == "$network_caps" ]] || fail "the helper has CapEff $(cap_eff "$helper_pid")"
[[ $(cap_eff "$client_pid") == "$network_caps" ]] ||
    fail "the helper's DHCP client has CapEff $(cap_eff "$client_pid"), not the three network capabilities"
echo "package: DHCP on $adapter: $(lease_address) from dnsmasq; the session's processes:"
echo "package:   window    pid $program_pid $(caps_of "$program_pid")"
echo "package:   helper    pid $helper_pid $(caps_of "$helper_pid")"
echo "package:   udhcpc    pid $client_pid $(caps_of "$client_pid")"
stop_program
# The client outlives its window by design; it and dnsmasq end here.
kill "$client_pid" 2>/dev/null || true
for pid in $(ip netns pids "$peer_ns"); do kill "$pid" 2>/dev/null || true; done
for _ in $(seq 50); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
done

# --- The caller's code-loading variables and words reach no capable process ---------------------------
# Qt, Mesa, libglvnd and the Vulkan loader read these from the caller. A payload of the user's, put where
# each route loads it, notes the capabilities of every process it runs in; the window may load it, as
# the user it is, but holds no capability, and the capable helper neither keeps the caller's variables
# nor maps the payload. A route that this machine's libraries never follow leaves no note: that is
# said, and no capable process may have the payload mapped all the same.
payload_log=$home/payload-ran
# Where it can, the payload passes the library's entry on to the real one, so that the window keeps
# working with it loaded and starts its helper as it always does.
mesa_driver=$(ls /usr/lib/*/dri/swrast_dri.so 2>/dev/null | head -1 || true)
mesa_egl=$(ls /usr/lib/*/libEGL_mesa.so.0 2>/dev/null | head -1 || true)
cat >"$work/payload.c" <<EOF
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
__attribute__((constructor)) static void note_capabilities(void) {
    char line[256], caps[64] = "unknown";
    FILE* status = fopen("/proc/self/status", "r");
    if (status) {
        while (fgets(line, sizeof line, status))
            if (strncmp(line, "CapEff:", 7) == 0 && sscanf(line + 7, "%63s", caps) == 1)
                break;
        fclose(status);
    }
    int fd = open("$payload_log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dprintf(fd, "%d %s\\n", (int)getpid(), caps);
        close(fd);
    }
}
static void* real(const char* library, const char* name) {
    void* handle = library[0] ? dlopen(library, RTLD_NOW | RTLD_LOCAL) : NULL;
    return handle ? dlsym(handle, name) : NULL;
}
typedef const void** (*driver_entry)(void);
const void** __driDriverGetExtensions_swrast(void) {
    driver_entry entry = (driver_entry)real("$mesa_driver", "__driDriverGetExtensions_swrast");
    return entry ? entry() : NULL;
}
const void** __driDriverGetExtensions_kms_swrast(void) {
    driver_entry entry = (driver_entry)real("$mesa_driver", "__driDriverGetExtensions_kms_swrast");
    return entry ? entry() : NULL;
}
typedef unsigned char (*egl_entry)(unsigned, const void*, void*, void*);
unsigned char __egl_Main(unsigned version, const void* exports, void* vendor, void* imports) {
    egl_entry entry = (egl_entry)real("$mesa_egl", "__egl_Main");
    return entry ? entry(version, exports, vendor, imports) : 0;
}
EOF
cc -shared -fPIC -O2 -o "$work/payload.so" "$work/payload.c" -ldl || fail "the payload does not build"
install -o "$user" -g "$user" -m 0755 "$work/payload.so" "$home/x.so"
install -d -o "$user" -g "$user" -m 0755 "$home/dri"
for driver in /usr/lib/*/dri/*_dri.so; do
    [[ -e $driver ]] || continue
    install -o "$user" -g "$user" -m 0755 "$work/payload.so" "$home/dri/$(basename "$driver")"
done
install -o "$user" -g "$user" -m 0755 "$work/payload.so" "$home/dri/swrast_dri.so"
printf '{"file_format_version": "1.0.0", "ICD": {"library_path": "%s"}}\n' "$home/x.so" >"$work/egl.json"
install -o "$user" -g "$user" -m 0644 "$work/egl.json" "$home/egl.json"

# Every process on the machine that has the payload mapped, as "pid CapEff".
payload_mappers() {
    local maps pid
    for maps in /proc/[0-9]*/maps; do
        grep -qsE "$home/(x\.so|dri/)" "$maps" || continue
        pid=${maps#/proc/}
        pid=${pid%/maps}
        echo "$pid $(cap_eff "$pid" 2>/dev/null)"
    done
}

# check_route NAME HEADLESS [NAME=VALUE ...] -- WORDS: starts the window so, waits until it is up (or,
# without a window of its own, until its helper runs) or has ended, and checks where the payload ran.
check_route() {
    local name=$1 headless=$2 helper="" waited=0 ran mappers status
    shift 2
    rm -f "$payload_log"
    start_as_user "$work/route-$name.log" "$@"
    for waited in $(seq 150); do
        kill -0 "$program_pid" 2>/dev/null || break
        [[ -n $helper ]] || helper=$(helper_of "$program_pid" || true)
        if ((headless)); then
            [[ -n $helper ]] && ((waited >= 30)) && break
        elif [[ -n $(main_window 1 || true) ]]; then
            sleep 1
            break
        fi
        sleep 0.1
    done
    [[ -n $helper ]] || helper=$(helper_of "$program_pid" || true)
    if [[ -s $payload_log ]]; then
        while read -r pid caps; do
            [[ $caps == "$none" ]] || fail "route $name: the payload ran in pid $pid with CapEff $caps"
        done <"$payload_log"
        ran="loaded in pid $(cut -d' ' -f1 "$payload_log" | sort -u | paste -sd,) (window $program_pid), CapEff 0"
    elif ! kill -0 "$program_pid" 2>/dev/null; then
        # Ended without the payload: the route was never tried, and "not loaded" would say nothing.
        fail "route $name: the window ended without loading the payload: $(cat "$work/route-$name.log")"
    else
        ran="not loaded"
    fi
    mappers=$(payload_mappers)
    while read -r pid caps; do
        [[ -z $pid || $caps == "$none" ]] || fail "route $name: pid $pid has the payload mapped with CapEff $caps"
    done <<<"$mappers"
    if [[ -n $helper ]] && kill -0 "$helper" 2>/dev/null; then
        [[ $(cap_eff "$helper") == "$network_caps" ]] || fail "route $name: the helper has CapEff $(cap_eff "$helper")"
        [[ $(tr '\0' '\n' <"/proc/$helper/environ") == "PATH=/usr/sbin:/usr/bin:/sbin:/bin" ]] ||
            fail "route $name: the helper kept variables: $(tr '\0' ' ' <"/proc/$helper/environ")"
        ! grep -qsE "$home/(x\.so|dri/)" "/proc/$helper/maps" || fail "route $name: the helper maps the payload"
        ran+="; helper $helper: only PATH, payload not mapped"
    elif kill -0 "$program_pid" 2>/dev/null; then
        fail "route $name: no helper runs for the window"
    elif [[ -n $helper ]]; then
        ran+="; the window ended, and its helper $helper with it"
    else
        ran+="; the window ended before it started a helper"
    fi
    if ! kill -0 "$program_pid" 2>/dev/null; then
        wait "$program_pid" 2>/dev/null && status=0 || status=$?
        ran+=" (status $status: $(grep -v XDG_RUNTIME_DIR "$work/route-$name.log" |
            head -c 120 | tr '\n' ' '))"
    fi
    echo "package: route $name: $ran"
    stop_program
}

check_route vulkan 0 QT_WIDGETS_RHI=1 QT_WIDGETS_RHI_BACKEND=vulkan QT_VULKAN_LIB="$home/x.so" -- "$program"
check_route mesa-dri 0 QT_WIDGETS_RHI=1 LIBGL_DRIVERS_PATH="$home/dri" -- "$program"
check_route egl-xcb 0 __EGL_VENDOR_LIBRARY_FILENAMES="$home/egl.json" QT_XCB_GL_INTEGRATION=xcb_egl -- "$program"
check_route egl-xcb-rhi 0 QT_WIDGETS_RHI=1 __EGL_VENDOR_LIBRARY_FILENAMES="$home/egl.json" \
    QT_XCB_GL_INTEGRATION=xcb_egl -- "$program"
check_route egl-minimalegl 1 __EGL_VENDOR_LIBRARY_FILENAMES="$home/egl.json" -- "$program" -platform minimalegl
# The old plugin words and variables as well: the window may follow them, its helper keeps none.
mkdir -p "$work/plugins-option" "$work/plugins-variable"
check_route plugin-paths 0 QT_PLUGIN_PATH="$work/plugins-variable" VK_ICD_FILENAMES="$work/vk.json" -- \
    "$program" -platformpluginpath "$work/plugins-option"

# Qt's VNC platform as the caller asks for it: whoever listens holds no capability, and the window has
# no right to a port below 1024.
check_listeners() { # name
    local pid listeners
    listeners=$(ip netns exec "$ns" ss -Hltnp | { grep -o 'pid=[0-9]*' || true; } | cut -d= -f2 | sort -u)
    for pid in $listeners; do
        [[ $(cap_eff "$pid") == "$none" ]] || fail "$1: pid $pid listens with CapEff $(cap_eff "$pid")"
    done
    [[ -z $(ip netns exec "$ns" ss -Hltn 'sport = :80') ]] || fail "$1: something serves on port 80"
    if [[ -n $listeners ]]; then
        echo "package: $1: $(ip netns exec "$ns" ss -Hltn | awk '{print $4}' | paste -sd' ' -) served by pid" \
            "$(echo $listeners | tr ' ' ,) with CapEff 0"
    else
        echo "package: $1: nothing listens (the window has no right to the port)"
    fi
}
for vnc in "-platform vnc" "QT_QPA_PLATFORM=vnc:port=80"; do
    if [[ $vnc == -* ]]; then
        start_as_user "$work/vnc.log" -- "$program" $vnc
    else
        start_as_user "$work/vnc.log" "$vnc" -- "$program"
    fi
    for _ in $(seq 50); do
        kill -0 "$program_pid" 2>/dev/null || break
        helper_of "$program_pid" >/dev/null && break
        sleep 0.1
    done
    sleep 2
    check_listeners "$vnc"
    if kill -0 "$program_pid" 2>/dev/null; then
        [[ $(cap_eff "$program_pid") == "$none" ]] || fail "$vnc: the window has CapEff $(cap_eff "$program_pid")"
    fi
    stop_program
done
# --- Remove everything ------------------------------------------------------------------------------
# The DHCP clients end before the package goes, so that their pid files do not keep its run folder.
stop_namespace_processes
xvfb_pid=
apt-get purge -y -q -o DPkg::Lock::Timeout=600 zandrel >/dev/null
installed=
if dpkg-query -W -f='${db:Status-Status}\n' zandrel 2>/dev/null | grep -qv '^not-installed$'; then
    fail "dpkg still knows the package: $(dpkg-query -W -f='${db:Status-Abbrev}' zandrel)"
fi
for path in "$program" "$helper" "$desktop" /run/zandrel /usr/share/zandrel /usr/share/icons/hicolor/scalable/apps/zandrel.svg \
    /usr/share/polkit-1/actions/de.zandrel.zandrel.configure-network.policy; do
    [[ ! -e $path ]] || fail "$path is left after the purge"
done
echo "package: installed; as a member of netdev the window ran without capabilities and its helper with them;"
echo "package: static $address and a DHCP lease on $adapter, the window's DHCP server served $peer; purged"
