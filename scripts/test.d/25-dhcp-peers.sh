#!/usr/bin/env bash
# The DHCP server among real peers (dnsmasq, dhcpcd, busybox udhcpc, dhclient) in network namespaces that the
# test makes: a segment it shares with another server, and 10-second leases over a minute on its own.
# Only the Qt-free part is configured and only the headless driver is built.
set -euo pipefail
root=${ZANDREL_ROOT:?}
build_root=${ZANDREL_BUILD_ROOT:?}
dir=$build_root/dhcp-peers

bash "$root/scripts/install-deps.sh" dhcp-peers
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_WITH_QT=OFF \
  -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target dhcp_serve
timeout 300 bash "$root/tests/dhcp/dhcp_peers_end_to_end.sh" "$dir/tools/dhcp_serve"
# The server as a cable's one server: a static device, restarts with and without its lease table,
# client identifiers, router and DNS options, and the question for another server (dnsmasq).
timeout 360 bash "$root/tests/dhcp/dhcp_cable_end_to_end.sh" "$dir/tools/dhcp_serve"
