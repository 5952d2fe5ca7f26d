#!/usr/bin/env bash
# dhcp_serve as the one server of a cable, with real clients, in network namespaces made here and
# removed on every way out:
#
#  cable: a bridge joins dhcp_serve (10.13.0.254, router and two DNS servers set, lease file, 10 s
#    leases), a device with the static address 10.13.0.10 (the pool's first) and clients: busybox
#    udhcpc, dhcpcd and (when installed) dhclient, each in its own namespace. The static address is
#    never offered; router and DNS reach udhcpc's script; two client identifiers behind one MAC get
#    two addresses. The server is restarted on its saved table, then once more without it: the clients
#    keep their addresses through two renewals after each restart, new clients get free ones, and an
#    answer of the server started without options is 264 bytes long.
#  another server: dnsmasq serves a second segment; dhcp_serve --check-other-server names it and its
#    MAC and does not start.
#
# usage: dhcp_cable_end_to_end.sh DHCP_SERVE      (root; busybox udhcpc, dhcpcd, dnsmasq, python3)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/netns_segment.sh"
serve=$(realpath "${1:?usage: dhcp_cable_end_to_end.sh DHCP_SERVE}")
((EUID == 0)) || { echo "needs root to make network namespaces: skipped"; exit 77; }
for tool in dnsmasq dhcpcd udhcpc ip python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
have_dhclient=$(command -v dhclient >/dev/null && echo 1 || echo 0)

tag=z13c$$
client_seconds=300
make_work

server_pid=
start_serve() { # log args...
  local log=$1
  shift
  ip netns exec "$tag-srv" timeout 300 "$serve" --verbose "$@" >"$log" 2>"$log.err" &
  server_pid=$!
  echo $server_pid >>"$work/pids"
  for _ in $(seq 100); do
    grep -q "Waiting for DHCP message" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "dhcp_serve did not start"; cat "$log.err"; return 1
}
stop_serve() {
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

start_udhcpc() { # ifname [extra args]
  local ifname=$1
  shift
  ip netns exec "$tag-$ifname" timeout 300 udhcpc -f -i "$ifname" -s "$work/udhcpc.script" -t 10 -T 1 -A 1 "$@" \
    >"$work/$ifname.log" 2>&1 &
  echo $! >>"$work/pids"
}
# dhclient waits about ten seconds before it asks again after an unanswered request, longer than
# the test's whole lease: a renewal sent in the moment between two servers would let the lease run
# out. Asking again each second, as the other clients do, keeps the test about the server.
cat >"$work/dhclient.conf" <<'CONF'
initial-interval 1;
backoff-cutoff 2;
CONF
start_dhclient() { # ifname
  ip netns exec "$tag-$1" timeout 300 dhclient -d -4 -cf "$work/dhclient.conf" -sf "$work/dhclient.script" \
    -lf "$work/$1.leases" -pf "$work/$1.dhclient.pid" "$1" >"$work/$1.log" 2>&1 &
  echo $! >>"$work/pids"
}
renewals() { grep -cE '^(renew|RENEW) ' "$work/$1.events" || true; }
# The addresses an interface was ever bound to, and whether it lost its lease.
held_addresses() {
  { grep -E '^(bound|renew|BOUND|RENEW|REBIND|REBOOT) ' "$work/$1.events" || true; } | cut -d' ' -f2 | sort -u
}
lost_lease() { grep -qiE '^(EXPIRE|NAK|deconfig|leasefail|nak|FAIL) ' <(tail -n +2 "$work/$1.events"); }

write_udhcpc_script '${ip-} router=${router-} dns=${dns-}'
# dhclient configures nothing by itself: the script puts the address on the link, so that renewals
# go out from it.
cat >"$work/dhclient.script" <<'SCRIPT'
#!/bin/sh
echo "$reason ${new_ip_address-}" >>"${0%/*}/$interface.events"
case $reason in
BOUND | RENEW | REBIND | REBOOT) ip -4 addr replace "$new_ip_address/$new_subnet_mask" dev "$interface" ;;
EXPIRE | FAIL | RELEASE | STOP) ip -4 addr flush dev "$interface" ;;
esac
exit 0
SCRIPT
chmod +x "$work/dhclient.script"
write_dhcpcd_files

# The length of the answer to one DISCOVER, as it arrives at port 68 of interface $1.
cat >"$work/answer_size.py" <<'PY'
import random, socket, struct, sys
ifname, mac = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", ""))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
s.bind(("0.0.0.0", 68))
xid = random.getrandbits(32)
d = struct.pack("!BBBBIHH4s4s4s4s16s192s4s", 1, 1, 6, 0, xid, 0, 0x8000, b"\0" * 4, b"\0" * 4, b"\0" * 4,
                b"\0" * 4, mac + b"\0" * 10, b"\0" * 192, bytes([99, 130, 83, 99]))
d += bytes([53, 1, 1, 255])
d += b"\0" * (300 - len(d))
s.sendto(d, ("255.255.255.255", 67))
s.settimeout(3)
while True:
    data = s.recv(2048)
    if len(data) >= 8 and struct.unpack("!I", data[4:8])[0] == xid:
        print(len(data))
        break
PY

cable() {
  local lan=$tag-lan
  make_lan "$lan"
  host_ns "$lan" "$tag-srv" z13s 02:13:00:00:00:fe 10.13.0.254/24
  host_ns "$lan" "$tag-plc" z13plc 02:13:00:00:00:10 10.13.0.10/24
  client_ns "$lan" z13u1 02:13:00:00:01:01
  client_ns "$lan" z13d1 02:13:00:00:01:02
  client_ns "$lan" z13c1 02:13:00:00:01:03
  client_ns "$lan" z13id 02:13:00:00:01:04
  client_ns "$lan" z13n1 02:13:00:00:01:05
  client_ns "$lan" z13n2 02:13:00:00:01:06
  client_ns "$lan" z13sz 02:13:00:00:01:07
  local leases=$work/leases.txt pool=10.13.0.10-10.13.0.30
  local options=(--router 10.13.0.254 --dns 10.13.0.53 --dns 10.13.0.54)

  start_serve "$work/serve1.log" --check-other-server --lease-file "$leases" "${options[@]}" \
    10.13.0.254 255.255.255.0 10 "$pool" || return
  local clients=(z13u1 z13d1)
  start_udhcpc z13u1
  start_dhcpcd z13d1
  if ((have_dhclient)); then start_dhclient z13c1; clients+=(z13c1); fi
  local name
  for name in "${clients[@]}"; do wait_bound "$name" 20 || { fail "cable: $name got no lease"; return; }; done
  grep -q "10.13.0.10 is in use by 02:13:00:00:00:10" "$work/serve1.log.err" &&
    ok "cable: the probe found the static device on 10.13.0.10" ||
    fail "cable: the static device's address was not found in use"
  local ev
  ev=$(grep -E '^bound ' "$work/z13u1.events" | tail -n1)
  [[ $ev == *"router=10.13.0.254 dns=10.13.0.53 10.13.0.54" ]] && ok "cable: udhcpc got router and DNS: $ev" ||
    fail "cable: udhcpc's lease lacks router or DNS: $ev"

  # Two client identifiers behind one MAC: two leases, one after the other, from one interface.
  local id1 id2
  ip netns exec "$tag-z13id" timeout 20 udhcpc -q -n -f -i z13id -s "$work/udhcpc.script" -t 5 -T 1 \
    -x 0x3d:01aa000001 >/dev/null 2>&1 || true
  id1=$(bound_address z13id)
  ip netns exec "$tag-z13id" timeout 20 udhcpc -q -n -f -i z13id -s "$work/udhcpc.script" -t 5 -T 1 \
    -x 0x3d:01aa000002 >/dev/null 2>&1 || true
  id2=$(bound_address z13id)
  [[ -n $id1 && -n $id2 && $id1 != "$id2" ]] && ok "cable: two client identifiers, one MAC: $id1 and $id2" ||
    fail "cable: two client identifiers behind one MAC got '$id1' and '$id2'"

  # Restart on the saved table: nobody renumbered through two renewals, a new client gets a free one.
  sleep 6
  stop_serve
  declare -A before
  for name in "${clients[@]}"; do before[$name]=$(bound_address "$name"); done
  declare -A renewed
  for name in "${clients[@]}"; do renewed[$name]=$(renewals "$name"); done
  start_serve "$work/serve2.log" --lease-file "$leases" "${options[@]}" 10.13.0.254 255.255.255.0 10 "$pool" || return
  start_udhcpc z13n1
  wait_bound z13n1 20 || fail "cable: a new client got no lease after the restart"
  sleep 25
  for name in "${clients[@]}"; do
    local n=$(($(renewals "$name") - ${renewed[$name]}))
    if [[ $(held_addresses "$name" | wc -l) == 1 ]] && ((n >= 2)) && ! lost_lease "$name"; then
      ok "cable: restart with the table: $name kept ${before[$name]} through $n renewals"
    else
      fail "cable: restart with the table: $name held $(held_addresses "$name" | tr '\n' ' ')after $n renewals"
    fi
  done

  # Restart without the table (and without options): the renewing clients are learned again.
  stop_serve
  rm -f "$leases"
  for name in "${clients[@]}" z13n1; do renewed[$name]=$(renewals "$name"); done
  start_serve "$work/serve3.log" --lease-file "$leases" 10.13.0.254 255.255.255.0 10 "$pool" || return
  local size
  size=$(ip netns exec "$tag-z13sz" timeout 10 python3 "$work/answer_size.py" z13sz 02:13:00:00:01:07 || echo none)
  [[ $size == 264 ]] && ok "cable: an answer without options is 264 bytes" ||
    fail "cable: the answer without options has '$size' bytes"
  sleep 25
  for name in "${clients[@]}" z13n1; do
    local n=$(($(renewals "$name") - ${renewed[$name]}))
    if [[ $(held_addresses "$name" | wc -l) == 1 ]] && ((n >= 2)) && ! lost_lease "$name"; then
      ok "cable: restart without the table: $name kept $(bound_address "$name") through $n renewals"
    else
      fail "cable: restart without the table: $name held $(held_addresses "$name" | tr '\n' ' ')after $n renewals"
    fi
  done
  start_udhcpc z13n2
  wait_bound z13n2 20 || fail "cable: a new client got no lease after the second restart"

  local all=(10.13.0.10 "$id1" "$id2")
  for name in "${clients[@]}" z13n1 z13n2; do all+=("$(bound_address "$name")"); done
  if [[ $(printf '%s\n' "${all[@]}" | grep -c .) == "${#all[@]}" &&
    $(printf '%s\n' "${all[@]}" | sort -u | grep -c .) == "${#all[@]}" ]]; then
    ok "cable: every device has an address of its own: ${all[*]}"
  else
    fail "cable: addresses collide or are missing: ${all[*]}"
  fi
  grep -q . "$leases" || fail "cable: no lease file written"
}

another_server() {
  local lan=$tag-olan
  make_lan "$lan"
  host_ns "$lan" "$tag-dm" z13dm 02:13:00:00:02:01 10.14.0.1/24
  host_ns "$lan" "$tag-us" z13us 02:13:00:00:02:02 10.14.0.254/24
  ip netns exec "$tag-dm" timeout 60 dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
    --interface=z13dm --bind-interfaces --dhcp-range=10.14.0.100,10.14.0.150,255.255.255.0,2m \
    --dhcp-leasefile="$work/dnsmasq.leases" --user=root --group=root --pid-file= 2>"$work/dnsmasq.err" &
  echo $! >>"$work/pids"
  sleep 1
  local rc=0
  ip netns exec "$tag-us" timeout 20 "$serve" --check-other-server 10.14.0.254 255.255.255.0 60 \
    10.14.0.10-10.14.0.20 >"$work/other.log" 2>&1 || rc=$?
  if ((rc == 3)) && grep -q "10.14.0.1 (02:13:00:00:02:01)" "$work/other.log"; then
    ok "another server: dnsmasq named: $(cat "$work/other.log")"
  else
    fail "another server: exit $rc: $(cat "$work/other.log")"
  fi
}

another_server
cable
if ((status)); then
  show_logs 30 "$work"/*.events "$work"/serve*.log* "$work"/*.log "$work"/*.out
fi
exit $status
