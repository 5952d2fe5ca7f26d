#!/usr/bin/env bash
# dhcp_serve among real DHCP peers, in network namespaces made here and removed on every way out.
# Two cases run side by side:
#
#  shared segment: a bridge joins dnsmasq (10.12.0.1, the segment's server), dhcp_serve (10.12.0.254)
#    and clients that hold dnsmasq's leases: two busybox udhcpc and one dhcpcd. After renewals and a
#    restart of dhcpcd (which reboots into its stored lease with a broadcast request that names no
#    server), every client still holds dnsmasq's address and dhcp_serve has answered none of them.
#  own segment, 10 s leases for 60 s: dhcp_serve (10.12.1.1) alone with dhcpcd and udhcpc, which keep
#    one address each, renewing every time without falling back to rebinding; a dhcpcd arriving
#    meanwhile is never offered the address a static device already uses (the server's ARP probe finds
#    it) and gets another without declining; a udhcpc arriving later gets an address of its own.
#
# usage: dhcp_peers_end_to_end.sh DHCP_SERVE      (root; dnsmasq, dhcpcd and busybox udhcpc)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/netns_segment.sh"
serve=$(realpath "${1:?usage: dhcp_peers_end_to_end.sh DHCP_SERVE}")
((EUID == 0)) || { echo "needs root to make network namespaces: skipped"; exit 77; }
for tool in dnsmasq dhcpcd udhcpc ip; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
run_seconds=${PEERS_RUN_SECONDS:-60}
client_seconds=$((run_seconds + 120))

tag=z12p$$
# The two cases run in subshells: what they start is listed in files for the one cleanup.
make_work

start_serve() { # ns address mask lease pool log
  ip netns exec "$1" timeout $((run_seconds + 120)) "$serve" --verbose "$2" "$3" "$4" "$5" >"$6" 2>"$6.err" &
  echo $! >>"$work/pids"
  for _ in $(seq 50); do
    grep -q "Waiting for DHCP message" "$6" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "dhcp_serve did not start in $1"; cat "$6.err"; return 1
}

# udhcpc in the foreground; its script appends "<event> <ip>" to $work/IFNAME.events.
start_udhcpc() { # ifname [extra args]
  local ns=$tag-$1 ifname=$1 name=$1
  shift
  ip netns exec "$ns" timeout $((run_seconds + 120)) udhcpc -f -i "$ifname" -s "$work/udhcpc.script" \
    -p "$work/$name.udhcpc.pid" -t 10 -T 3 -A 1 "$@" >"$work/$name.log" 2>&1 &
  echo $! >>"$work/pids"
  echo $! >"$work/$name.pid"
}

stop_client() { # name
  local pid
  pid=$(cat "$work/$1.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid" 2>/dev/null || true
}

# Each client has a namespace of its own: a renewing client needs its address on its link.
write_udhcpc_script '${ip-}'
write_dhcpcd_files

# ---- shared segment ----
shared() {
  local lan=$tag-s0 dm=$tag-s1 us=$tag-s2
  make_lan "$lan"
  host_ns "$lan" "$dm" z12dm 02:12:00:00:00:01 10.12.0.1/24
  host_ns "$lan" "$us" z12us 02:12:00:00:00:02 10.12.0.254/24
  client_ns "$lan" z12su1 02:12:00:00:01:01
  client_ns "$lan" z12su2 02:12:00:00:01:02
  client_ns "$lan" z12sd1 02:12:00:00:01:03

  ip netns exec "$dm" timeout $((run_seconds + 120)) dnsmasq --keep-in-foreground --conf-file=/dev/null \
    --port=0 --interface=z12dm --bind-interfaces --no-ping --dhcp-range=10.12.0.100,10.12.0.150,255.255.255.0,2m \
    --dhcp-leasefile="$work/dnsmasq.leases" --user=root --group=root --pid-file= \
    --log-dhcp --log-facility="$work/dnsmasq.log" 2>"$work/dnsmasq.err" &
  echo $! >>"$work/pids"
  start_udhcpc z12su1
  start_udhcpc z12su2
  start_dhcpcd z12sd1 -A
  local name
  for name in z12su1 z12su2 z12sd1; do
    wait_bound "$name" 30 || { fail "shared: $name got no lease from dnsmasq"; return; }
  done
  declare -A held
  for name in z12su1 z12su2 z12sd1; do held[$name]=$(bound_address "$name"); done

  start_serve "$us" 10.12.0.254 255.255.255.0 10 10.12.0.10-10.12.0.20 "$work/shared-serve.log" || return
  # Two renewals of the udhcpc clients (unicast to dnsmasq), then a restart of dhcpcd: it reboots
  # into its stored lease with a broadcast request that both servers hear.
  for _ in 1 2; do
    kill -USR1 "$(cat "$work/z12su1.udhcpc.pid")" "$(cat "$work/z12su2.udhcpc.pid")"
    sleep 2
  done
  stop_client z12sd1
  start_dhcpcd z12sd1 -A
  sleep 8
  for name in z12su1 z12su2 z12sd1; do
    local now
    now=$(bound_address "$name")
    case ${held[$name]} in
    10.12.0.1[0-4][0-9] | 10.12.0.150) ;;
    *) fail "shared: $name held ${held[$name]}, not an address of dnsmasq" ;;
    esac
    [[ $now == "${held[$name]}" ]] && ok "shared: $name still holds dnsmasq's ${held[$name]}" ||
      fail "shared: $name went from ${held[$name]} to $now"
  done
  grep -q "Got DHCP_REQUEST from 02:12:00:00:01:03" "$work/shared-serve.log" ||
    fail "shared: dhcp_serve never heard the rebooting dhcpcd's request"
  if grep -E "<-- Sent DHCP_(ACK|NAK)" "$work/shared-serve.log"; then
    fail "shared: dhcp_serve answered requests of dnsmasq's clients"
  else
    ok "shared: dhcp_serve acknowledged or refused none of dnsmasq's clients' requests"
  fi
  grep -q "renew\|REBOOT" "$work/z12su1.events" "$work/z12sd1.events" ||
    fail "shared: no renewal or reboot happened"
  grep -c "^renew" "$work/z12su1.events" | grep -qv '^[01]$' || fail "shared: z12su1 did not renew twice"
  grep -q "^REBOOT " "$work/z12sd1.events" || fail "shared: dhcpcd did not reboot into its lease"
}

# ---- own segment ----
own() {
  local lan=$tag-o0 us=$tag-o1 st=$tag-o2
  make_lan "$lan"
  host_ns "$lan" "$us" z12os 02:12:00:00:02:01 10.12.1.1/24
  # A device with a static address inside the pool, which the server does not know about.
  host_ns "$lan" "$st" z12ost 02:12:00:00:02:02 10.12.1.12/24
  client_ns "$lan" z12od1 02:12:00:00:02:11
  client_ns "$lan" z12ou1 02:12:00:00:02:12
  client_ns "$lan" z12od2 02:12:00:00:02:13
  client_ns "$lan" z12ou2 02:12:00:00:02:14

  start_serve "$us" 10.12.1.1 255.255.255.0 10 10.12.1.10-10.12.1.20 "$work/own-serve.log" || return
  local start=$SECONDS
  start_dhcpcd z12od1 -A
  wait_bound z12od1 15 || { fail "own: dhcpcd got no lease"; return; }
  start_udhcpc z12ou1
  wait_bound z12ou1 15 || { fail "own: udhcpc got no lease"; return; }
  # The next free row is 10.12.1.12: the server's probe finds the static device, and the arriving
  # dhcpcd is offered the row after it.
  start_dhcpcd z12od2
  sleep 20
  # The static device's address stays held: the udhcpc arriving later gets yet another one.
  start_udhcpc z12ou2 -q -n -a
  wait_bound z12ou2 15 || fail "own: the udhcpc arriving later got no lease"
  while ((SECONDS - start < run_seconds)); do sleep 1; done
  stop_client z12od1
  stop_client z12ou1

  local d1 u1 d2 u2
  d1=$(bound_address z12od1)
  u1=$(bound_address z12ou1)
  d2=$(bound_address z12od2)
  u2=$(bound_address z12ou2)
  for name in z12od1 z12ou1; do
    local addresses renewals
    addresses=$({ grep -E '^(bound|renew|BOUND|RENEW|REBIND|REBOOT) ' "$work/$name.events" || true; } |
      cut -d' ' -f2 | sort -u)
    renewals=$(grep -cE '^(renew|RENEW) ' "$work/$name.events" || true)
    if [[ $(wc -l <<<"$addresses") == 1 ]] && ((renewals >= 2)); then
      ok "own: $name held $addresses for ${run_seconds} s through $renewals renewals"
    else
      fail "own: $name held $(echo $addresses) with $renewals renewals"
    fi
    # dhcpcd reports a rebind as an event. busybox udhcpc sends its renewal from a socket of its own
    # that it closes right away; an answer quick enough to reach that socket is lost to it, and it
    # then broadcasts the renewal (which is answered). So for udhcpc only a lost lease counts.
    if grep -qiE '^(REBIND|EXPIRE|NAK|deconfig|leasefail|nak) ' <(tail -n +2 "$work/$name.events") ||
      grep -q "lease lost" "$work/$name.log"; then
      fail "own: $name rebound or lost its lease: $(tr '\n' ' ' <"$work/$name.events")"
    fi
  done
  grep -q "10.12.1.12 is in use by 02:12:00:00:02:02" "$work/own-serve.log.err" ||
    fail "own: the server's probe did not find the static device on 10.12.1.12"
  ! grep -q "Got DHCP_DECLINE" "$work/own-serve.log" || fail "own: a client had to decline an offer"
  if [[ -n $d2 && $d2 != 10.12.1.12 ]]; then ok "own: the arriving dhcpcd got $d2, not the static device's"; else
    fail "own: the arriving dhcpcd ended with '$d2'"; fi
  local all="$d1 $u1 $d2 $u2 10.12.1.12"
  if [[ $(tr ' ' '\n' <<<"$all" | grep -c .) == 5 && $(tr ' ' '\n' <<<"$all" | sort -u | grep -c .) == 5 ]]; then
    ok "own: every client has an address of its own: $all"
  else
    fail "own: addresses collide or are missing: $all"
  fi
}

cases=${PEERS_CASES:-shared own}
declare -A case_pids
for case in $cases; do
  "$case" >"$work/$case.out" 2>&1 &
  case_pids[$case]=$!
done
for case in $cases; do
  wait "${case_pids[$case]}" || echo "FAIL: $case: a step failed" >>"$work/$case.out"
  cat "$work/$case.out"
  grep -q '^FAIL' "$work/$case.out" && status=1
done
if ((status)); then
  show_logs 40 "$work"/*.events "$work"/*-serve.log "$work"/*.log "$work"/*.err
fi
exit $status
