#!/usr/bin/env bash
# Shows the DHCP engine at work without touching this machine's adapters: dhcp_serve runs on
# 192.168.0.254/24 in a network namespace made here, busybox udhcpc asks for an address from a
# second one joined by a veth pair, and the lease it gets is printed. Everything made here is
# removed on the way out; the whole run is bounded to well under a minute.
# usage: demo-dhcp.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: demo-dhcp.sh BUILD_DIR}

bash "$root/scripts/install-deps.sh" build dhcp-demo
cmake -S "$root" -B "$build" -G Ninja -DZANDREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target dhcp_serve
serve=$(find "$build" -name dhcp_serve -type f -perm -u+x | head -n1)
[[ -x $serve ]] || { echo "demo: dhcp_serve was not built" >&2; exit 1; }

as_root=()
((EUID == 0)) || as_root=(sudo)
run() { "${as_root[@]}" "$@"; }

tag=$$
srv=zandrel-demo-s-$tag
cli=zandrel-demo-c-$tag
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    run kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  run ip netns del "$srv" 2>/dev/null || true
  run ip netns del "$cli" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== namespaces $srv (server, 192.168.0.254/24) and $cli (client), joined by a veth pair"
run ip netns add "$srv"
run ip netns add "$cli"
run ip link add zsrv0 netns "$srv" type veth peer name zcli0 netns "$cli"
run ip -n "$srv" link set lo up
run ip -n "$srv" addr add 192.168.0.254/24 dev zsrv0
run ip -n "$srv" link set zsrv0 up
run ip -n "$cli" link set lo up
run ip -n "$cli" link set zcli0 up

echo "== dhcp_serve --verbose 192.168.0.254 255.255.255.0 10 192.168.0.1-192.168.0.3"
run ip netns exec "$srv" timeout 30 "$serve" --verbose 192.168.0.254 255.255.255.0 10 192.168.0.1-192.168.0.3 \
  > >(grep --line-buffered -v '^Waiting for DHCP message' | sed -u 's/^/   server: /') 2>&1 &
server_pid=$!
sleep 0.5

cat >"$work/script" <<'SCRIPT'
#!/bin/sh
[ "$1" = bound ] && echo "lease: $ip/$subnet for $lease s from server $serverid" >"$LEASE_OUT"
exit 0
SCRIPT
chmod +x "$work/script"
touch "$work/lease"
chmod 666 "$work/lease"

echo "== udhcpc on the client side"
run env LEASE_OUT="$work/lease" ip netns exec "$cli" timeout 20 udhcpc -f -q -n -t 5 -T 1 -i zcli0 -s "$work/script" \
  2>&1 | sed -u 's/^/   client: /' || true
sleep 0.3
if [[ -s $work/lease ]]; then
  echo "== $(cat "$work/lease")"
  exit 0
fi
echo "== the client got no lease" >&2
exit 1
