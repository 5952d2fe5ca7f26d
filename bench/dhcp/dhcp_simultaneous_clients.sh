#!/usr/bin/env bash
# Time until CLIENTS busybox udhcpc clients, started together (a room of devices powered on at once),
# all hold distinct addresses: dhcp_serve (which probes each new address by ARP, the DISCOVER
# waiting while the others are served) next to dnsmasq with its default check (a ping of each new
# address). The clients sit on veth ports of one bridge, in a namespace of their own; each server in
# a namespace of its own; all made here and removed on every way out. Prints one line per server and
# round and the ratio of the medians.
#
# usage: dhcp_simultaneous_clients.sh DHCP_SERVE   (env: CLIENTS=50 ROUNDS=3 SERVERS="ours dnsmasq"
#                                                   LIMIT=200: seconds a round may take)
set -euo pipefail
serve=$(realpath "${1:?usage: dhcp_simultaneous_clients.sh DHCP_SERVE}")
clients=${CLIENTS:-50}
rounds=${ROUNDS:-3}
servers=${SERVERS:-ours dnsmasq}
limit=${LIMIT:-200}
((EUID == 0)) || { echo "needs root for network namespaces" >&2; exit 1; }
for tool in udhcpc dnsmasq ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tag=z15b$$
lan=$tag-l srv=$tag-s cli=$tag-c
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  pkill_own_clients
  for ns in "$lan" "$srv" "$cli"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
pkill_own_clients() {
  local pid
  for pid in $(cat "$work/client.pids" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
  : >"$work/client.pids"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

for ns in "$lan" "$srv" "$cli"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$lan" link add br0 type bridge forward_delay 0
ip -n "$lan" link set br0 up
ip link add z15s netns "$srv" address 02:15:00:00:00:fe type veth peer name pz15s netns "$lan"
ip -n "$lan" link set pz15s master br0 up
ip -n "$srv" link set z15s up
ip -n "$srv" addr add 10.15.0.254/24 dev z15s
for i in $(seq "$clients"); do
  mac=$(printf '02:15:00:00:%02x:%02x' $((i / 256)) $((i % 256)))
  ip link add "zc$i" netns "$cli" address "$mac" type veth peer name "pzc$i" netns "$lan"
  ip -n "$lan" link set "pzc$i" master br0 up
  ip -n "$cli" link set "zc$i" up
done
sleep 1

cat >"$work/script" <<'SCRIPT'
#!/bin/sh
[ "$1" = bound ] && echo "$(date +%s.%N) $ip" >"$OUT_DIR/$interface"
exit 0
SCRIPT
chmod +x "$work/script"

start_server() { # name
  case $1 in
  ours)
    ip netns exec "$srv" "$serve" 10.15.0.254 255.255.255.0 600 10.15.0.10-10.15.0.200 2>"$work/ours.err" &
    ;;
  dnsmasq)
    rm -f "$work/dnsmasq.leases"
    ip netns exec "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=z15s \
      --bind-interfaces --dhcp-range=10.15.0.10,10.15.0.200,255.255.255.0,10m --dhcp-leasefile="$work/dnsmasq.leases" \
      --user=root --group=root --pid-file= 2>"$work/dnsmasq.err" &
    ;;
  esac
  server_pid=$!
  sleep 1
}
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# Seconds from the start of the clients until the last one is bound; "-" when not all were within
# the limit or two hold one address.
measure() {
  local out=$work/out-$1-$2 i start
  mkdir -p "$out"
  start=$(date +%s.%N)
  for i in $(seq "$clients"); do
    OUT_DIR=$out ip netns exec "$cli" timeout $((limit + 10)) udhcpc -f -q -n -t 40 -T 3 -i "zc$i" -s "$work/script" \
      >/dev/null 2>&1 &
    echo $! >>"$work/client.pids"
  done
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    (($(ls "$out" | wc -l) >= clients)) && break
    sleep 0.1
  done
  pkill_own_clients
  wait 2>/dev/null || true
  local bound distinct last
  bound=$(cat "$out"/* 2>/dev/null | wc -l)
  distinct=$(cat "$out"/* 2>/dev/null | cut -d' ' -f2 | sort -u | wc -l)
  last=$(cat "$out"/* 2>/dev/null | cut -d' ' -f1 | sort -n | tail -n1)
  if ((bound == clients && distinct == clients)); then
    awk -v a="$start" -v b="$last" 'BEGIN { printf "%.2f", b - a }'
  else
    echo "-_${bound}_bound_${distinct}_distinct_within_${limit}_s"
  fi
}

echo "$clients clients started together, time until all hold distinct addresses (s):"
declare -A results
for round in $(seq "$rounds"); do
  for server in $servers; do
    [[ $server == ours || $server == dnsmasq ]] || continue
    start_server "$server"
    t=$(measure "$server" "$round")
    stop_server
    printf '  round %d  %-8s %s\n' "$round" "$server" "$t"
    results[$server]+="$t "
  done
done
median() { tr ' ' '\n' <<<"$1" | { grep -E '^[0-9.]+$' || true; } | sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
m_ours=$(median "${results[ours]:-}")
m_dnsmasq=$(median "${results[dnsmasq]:-}")
echo "median: ours ${m_ours:-n/a} s, dnsmasq ${m_dnsmasq:-n/a} s"
if [[ -n $m_ours && -n $m_dnsmasq ]]; then
  awk -v a="$m_ours" -v b="$m_dnsmasq" 'BEGIN { printf "dnsmasq / ours: %.1fx\n", b / a }'
fi
exit 0
