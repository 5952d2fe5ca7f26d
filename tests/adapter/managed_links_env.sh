#!/usr/bin/env bash
# Runs COMMAND in new network, mount and pid namespaces holding three links whose IPv4 configuration
# has a different owner each, every daemon private to those namespaces:
#   z10a  managed by NetworkManager (profile "z10a", DHCP)    peer z10ap 192.168.79.1/24
#   z10n  managed by systemd-networkd (file 50-z10n, DHCP)   peer z10np 192.168.78.1/24
#   z10u  owned by nobody                                     peer z10up 192.168.77.1/24
# The peers live in the namespace "z10peer", where dnsmasq serves DHCP on z10ap and z10np. A dbus-daemon
# of its own is the system bus (DBUS_SYSTEM_BUS_ADDRESS is exported to COMMAND); /run, /sys (read-only,
# so neither manager waits for udev), NetworkManager's folders and /etc/systemd/network are private
# mounts. Everything ends with the pid namespace when COMMAND returns.
#
#   managed_links_env.sh COMMAND [ARGS...]    exit status of COMMAND; 77 when this cannot run here
set -uo pipefail

if [[ ${1:-} != --inside ]]; then
  if ((EUID != 0)); then
    echo "managed_links_env: needs root" >&2
    exit 77
  fi
  for program in dbus-daemon NetworkManager dnsmasq /lib/systemd/systemd-networkd unshare ip; do
    command -v "$program" >/dev/null || { echo "managed_links_env: $program is not installed" >&2; exit 77; }
  done
  exec unshare --net --mount --uts --pid --fork --mount-proc --propagation private bash "$0" --inside "$@"
fi
shift
set -e

fail() {
  echo "managed_links_env: $*" >&2
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

mount -t tmpfs -o mode=0755 tmpfs /run
mount -t sysfs -o ro sysfs /sys
mkdir -p /var/lib/NetworkManager /etc/systemd/network
for dir in /etc/NetworkManager /var/lib/NetworkManager /etc/systemd/network; do
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mkdir -p /run/z10 /run/dbus /etc/NetworkManager/system-connections /etc/NetworkManager/conf.d

ip link set lo up
ip netns add z10peer
ip -n z10peer link set lo up
for pair in "a 79 02:00:00:00:10:a1" "n 78 02:00:00:00:10:b1" "u 77 02:00:00:00:10:c1"; do
  read -r tag net mac <<<"$pair"
  ip link add "z10$tag" address "$mac" type veth peer name "z10${tag}p"
  ip link set "z10${tag}p" netns z10peer
  ip -n z10peer addr add "192.168.$net.1/24" dev "z10${tag}p"
  ip -n z10peer link set "z10${tag}p" up
  ip link set "z10$tag" up
done

ip netns exec z10peer dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --bind-interfaces \
  --interface=z10ap --interface=z10np --dhcp-authoritative --dhcp-leasefile=/run/z10/dnsmasq.leases \
  --dhcp-range=192.168.79.50,192.168.79.60,255.255.255.0,300 \
  --dhcp-range=192.168.78.50,192.168.78.60,255.255.255.0,300 --pid-file=/run/z10/dnsmasq.pid &

cat >/run/z10/bus.conf <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/z10/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file=/run/z10/bus.conf --nofork --nopidfile >/run/z10/bus.log 2>&1 &
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/z10/system_bus_socket
wait_for 10 test -S /run/z10/system_bus_socket || fail "the bus did not start"

# NetworkManager: only z10a is its; it never touches DNS or the host name.
cat >/etc/NetworkManager/NetworkManager.conf <<'EOF'
[main]
plugins=keyfile
auth-polkit=root-only
dns=none
rc-manager=unmanaged
hostname-mode=none
dhcp=internal
no-auto-default=*
[keyfile]
unmanaged-devices=except:interface-name:z10a
[logging]
level=WARN
EOF
cat >/etc/NetworkManager/system-connections/z10a.nmconnection <<'EOF'
[connection]
id=z10a
type=ethernet
interface-name=z10a
[ipv4]
method=auto
[ipv6]
method=disabled
EOF
chmod 600 /etc/NetworkManager/system-connections/z10a.nmconnection
NetworkManager --no-daemon --config=/etc/NetworkManager/NetworkManager.conf \
  --pid-file=/run/z10/NetworkManager.daemon.pid --state-file=/run/z10/NetworkManager.state \
  >/run/z10/NetworkManager.log 2>&1 &
echo $! >/run/z10/NetworkManager.pid

# systemd-networkd: z10n is its by the link's own file; it runs as its own user, as under systemd.
cat >/etc/systemd/network/50-z10n.network <<'EOF'
[Match]
Name=z10n

[Network]
DHCP=ipv4

[DHCPv4]
UseHostname=no
EOF
mkdir -p /run/systemd/netif /run/systemd/network
if id systemd-network >/dev/null 2>&1; then
  chown systemd-network:systemd-network /run/systemd/netif
fi
/lib/systemd/systemd-networkd >/run/z10/networkd.log 2>&1 &

leased() { ip -4 -o addr show dev "$1" | grep -q "inet 192.168.$2.5"; }
wait_for 30 leased z10a 79 || { cat /run/z10/NetworkManager.log >&2; fail "NetworkManager did not set up z10a"; }
wait_for 30 leased z10n 78 || { cat /run/z10/networkd.log >&2; fail "systemd-networkd did not set up z10n"; }

set +e
"$@"
status=$?
if ((status != 0)) && [[ -n ${Z10_SHOW_LOGS:-} ]]; then
  tail -n 40 /run/z10/NetworkManager.log /run/z10/networkd.log >&2
fi
exit $status
