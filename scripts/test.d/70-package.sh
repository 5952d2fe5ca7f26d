#!/usr/bin/env bash
# The Debian package as a user meets it: builds it, installs it, and as a throwaway member of netdev
# starts the installed program the way its desktop entry does, under Xvfb inside a network namespace
# made here. The window must come up without any pkexec (a recording stand-in is first on PATH), run
# as that user without any capability in the user's data folder, its zandrel-helper with exactly the
# network capabilities and an empty environment, and "IP-Konfiguration setzen" must change the
# namespace's veth adapter through the helper. Then the package is purged and the user removed, and dpkg
# must know nothing of the package any more. Needs root (installs a package, adds a user).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${ZANDREL_ROOT:-$(cd "$here/../.." && pwd)}

if ((EUID != 0)); then
    echo "package: needs root (installs the package and adds a user)" >&2
    exit 1
fi
bash "$root/scripts/install-deps.sh" build package package-test

user=z11pkg
ns=z11-pkg-$$
peer_ns=z11-pkgp-$$
adapter=z11va$$
adapter=${adapter:0:15}
peer=z11vb$$
peer=${peer:0:15}
adapter_mac=02:11:11:00:00:01
address=10.211.0.1
gateway=10.211.0.2
work=$(mktemp -d /tmp/z11-pkg-XXXXXX)
xvfb_pid=
program_pid=
installed=

fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}

cleanup() {
    set +e
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    ip netns del "$peer_ns" 2>/dev/null
    if [[ -n $installed ]]; then
        apt-get purge -y -q -o DPkg::Lock::Timeout=600 zandrel >/dev/null 2>&1 ||
            dpkg --purge zandrel >/dev/null 2>&1
    fi
    if id "$user" >/dev/null 2>&1; then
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
ip -n "$peer_ns" addr add "$gateway/24" dev "$peer"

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
ip netns exec "$ns" Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
display=:$(head -1 "$work/display")
[[ $display != : ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"

# --- Start it as the desktop entry does ------------------------------------------------------------
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
user_env=(env -i HOME="$home" USER="$user" LOGNAME="$user" DISPLAY="$display" LANG=C.UTF-8
    PATH="$work/bin:/usr/local/bin:/usr/bin:/bin")
# ip netns exec, setpriv and the shell each replace themselves, so $! is the program's pid.
ip netns exec "$ns" setpriv --reuid="$user" --regid="$user" --init-groups -- \
    "${user_env[@]}" /bin/sh -c "cd && exec $exec_line" >"$work/program.log" 2>&1 &
program_pid=$!

in_display() { ip netns exec "$ns" env DISPLAY="$display" "$@"; }
window=$(in_display timeout 30 xdotool search --sync --onlyvisible --name '^Zandrel v1\.7\.1$' | head -1) ||
    fail "no window appeared: $(cat "$work/program.log")"
[[ ! -e $work/pkexec-ran ]] || fail "pkexec was started: $(cat "$work/pkexec-ran")"

status=/proc/$program_pid/status
[[ $(awk '/^Uid:/ {print $3}' "$status") == $(id -u "$user") ]] || fail "the program does not run as the user"
cap_eff() { awk '/^CapEff:/ {print $2}' "/proc/$1/status"; }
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
for _ in $(seq 100); do
    ip -n "$ns" -4 addr show dev "$adapter" | grep -q "inet $address/24" && break
    sleep 0.1
done
ip -n "$ns" -4 addr show dev "$adapter" | grep -q "inet $address/24" ||
    fail "the adapter did not get $address/24: $(ip -n "$ns" -4 addr show dev "$adapter"; cat "$work/program.log")"
for _ in $(seq 50); do
    ip -n "$ns" -4 route show default | grep -q "via $gateway dev $adapter" && break
    sleep 0.1
done
ip -n "$ns" -4 route show default | grep -q "via $gateway dev $adapter" ||
    fail "no default route via $gateway: $(ip -n "$ns" -4 route)"
# The success box comes up; the state files are still the user's.
in_display timeout 10 xdotool search --sync --onlyvisible --name '^Zandrel$' >/dev/null ||
    fail "no message box after the change"
[[ $(stat -c %U "$data/mac_selected_nic.dat") == "$user" ]] || fail "state file changed owner"
[[ ! -e $work/pkexec-ran ]] || fail "pkexec was started: $(cat "$work/pkexec-ran")"
kill -0 "$program_pid" || fail "the program ended"

kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=

# --- The caller's code-loading variables and words reach no capable process --------------------------
# Qt, Mesa, libglvnd and Vulkan read these from the caller; the window may load what they name, as the
# user it is, but it holds no capability, and its helper keeps none of the caller's variables.
mkdir -p "$work/plugins-option" "$work/plugins-variable"
ip netns exec "$ns" setpriv --reuid="$user" --regid="$user" --init-groups -- \
    "${user_env[@]}" QT_PLUGIN_PATH="$work/plugins-variable" LIBGL_DRIVERS_PATH="$work/dri" \
    __EGL_VENDOR_LIBRARY_FILENAMES="$work/egl.json" VK_ICD_FILENAMES="$work/vk.json" \
    /bin/sh -c "cd && exec $program -platformpluginpath '$work/plugins-option'" >"$work/plugins.log" 2>&1 &
program_pid=$!
in_display timeout 30 xdotool search --sync --onlyvisible --name '^Zandrel v1\.7\.1$' >/dev/null ||
    fail "no window appeared: $(cat "$work/plugins.log")"
[[ $(cap_eff "$program_pid") == 0000000000000000 ]] || fail "the window has CapEff $(cap_eff "$program_pid")"
helper_pid=$(pgrep -P "$program_pid" -x zandrel-helper | head -1) || fail "no helper runs for the window"
! tr '\0' '\n' <"/proc/$helper_pid/environ" | grep -q "$work" || fail "the helper kept the caller's variables"
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=

# Qt's VNC platform as the caller asks for it: the window has no right to a port below 1024.
ip netns exec "$ns" setpriv --reuid="$user" --regid="$user" --init-groups -- \
    "${user_env[@]}" /bin/sh -c "cd && exec $program -platform vnc:port=80" >"$work/vnc.log" 2>&1 &
program_pid=$!
sleep 3
[[ -z $(ip netns exec "$ns" ss -Hltn 'sport = :80') ]] || fail "the window serves on port 80"
if kill -0 "$program_pid" 2>/dev/null; then
    [[ $(cap_eff "$program_pid") == 0000000000000000 ]] || fail "the VNC window has CapEff $(cap_eff "$program_pid")"
    kill "$program_pid"
fi
wait "$program_pid" 2>/dev/null || true
program_pid=

# --- Remove everything ------------------------------------------------------------------------------
apt-get purge -y -q -o DPkg::Lock::Timeout=600 zandrel >/dev/null
installed=
if dpkg-query -W -f='${db:Status-Status}\n' zandrel 2>/dev/null | grep -qv '^not-installed$'; then
    fail "dpkg still knows the package: $(dpkg-query -W -f='${db:Status-Abbrev}' zandrel)"
fi
for path in "$program" "$helper" "$desktop" /run/zandrel /usr/share/zandrel /usr/share/icons/hicolor/scalable/apps/zandrel.svg \
    /usr/share/polkit-1/actions/de.zandrel.zandrel.configure-network.policy; do
    [[ ! -e $path ]] || fail "$path is left after the purge"
done
echo "package: installed, the window without capabilities and its helper with them, set $address on $adapter, purged"
