#!/usr/bin/env bash
# dhcp_serve on 192.168.0.254/24 in one namespace, busybox udhcpc in another, joined by a veth
# pair: the first client gets 192.168.0.1, a second one (another MAC) 192.168.0.2. Both namespaces
# are made here and removed on every way out; nothing touches the host's adapters.
# usage: udhcpc_end_to_end.sh DHCP_SERVE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/netns.sh"
serve=$1
((EUID == 0)) || { echo "needs root to make network namespaces: skipped"; exit 77; }
command -v udhcpc >/dev/null || { echo "udhcpc is not installed: skipped"; exit 77; }

tag=$$
srv=zdhcp-e2e-s-$tag
cli=zdhcp-e2e-c-$tag
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

join_by_veth "$srv" zs0 "$cli" zc0
ip -n "$srv" addr add 192.168.0.254/24 dev zs0

ip netns exec "$srv" timeout 60 "$serve" --verbose 192.168.0.254 255.255.255.0 10 192.168.0.1-192.168.0.3 \
  >"$work/server.log" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 50); do
  grep -q "Waiting for DHCP message" "$work/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err"; echo "FAIL: server did not start"; exit 1; }
  sleep 0.1
done

cat >"$work/script" <<'SCRIPT'
#!/bin/sh
[ "$1" = bound ] && echo "$ip $subnet $lease $serverid" >"$LEASE_OUT"
exit 0
SCRIPT
chmod +x "$work/script"

# lease_for MAC: runs one udhcpc with that MAC and prints "ip mask lease server" of its lease.
lease_for() {
  ip -n "$cli" link set zc0 down
  ip -n "$cli" link set zc0 address "$1"
  ip -n "$cli" link set zc0 up
  rm -f "$work/lease"
  LEASE_OUT=$work/lease ip netns exec "$cli" timeout 20 udhcpc -f -q -n -t 5 -T 1 -i zc0 -s "$work/script" \
    >>"$work/client.log" 2>&1 || true
  cat "$work/lease" 2>/dev/null || echo none
}

status=0
expect() { # what got wanted
  if [[ $2 == "$3" ]]; then echo "ok: $1: $2"; else echo "FAIL: $1: got '$2', wanted '$3'"; status=1; fi
}
expect "first client" "$(lease_for 02:00:00:00:00:01)" "192.168.0.1 255.255.255.0 10 192.168.0.254"
expect "second client" "$(lease_for 02:00:00:00:00:02)" "192.168.0.2 255.255.255.0 10 192.168.0.254"
grep -qx " == Client 02:00:00:00:00:01 got ip address 192.168.0.1" "$work/server.log" ||
  { echo "FAIL: no acknowledgement line for the first client"; status=1; }

kill -TERM "$server_pid"
rc=0
wait "$server_pid" || rc=$?
server_pid=
expect "server exit status on SIGTERM" "$rc" 0
if ((status)); then
  echo "--- server log"; grep -v "^Waiting" "$work/server.log" || true
  echo "--- server errors"; cat "$work/server.err"
  echo "--- client log"; cat "$work/client.log"
fi
exit $status
