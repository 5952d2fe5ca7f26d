#!/usr/bin/env bash
# Throughput of dhcp_serve next to two peer DHCP servers (dnsmasq and kea-dhcp4), each measured
# with perfdhcp under the same settings: full four-way exchanges from one thread (-g single: on
# two cores the threaded mode starves the server), 200 simulated clients, a pool of 256
# addresses, RATE exchanges/s offered for SECONDS seconds.
#
# Every server runs in a namespace of its own joined by a veth pair to perfdhcp's namespace; both
# are made here and removed on every way out. perfdhcp poses as a relay and reads only its own
# socket at its address:67, so the answers that dhcp_serve broadcasts to 255.255.255.255:68 are
# redirected there by an nftables rule in its namespace, applied for every server alike. dhcp_serve
# serves its own segment only and leaves relayed requests unanswered, so for it (and the baseline)
# a second stateless rule in the server's namespace clears the relay address (giaddr) that
# perfdhcp writes into each request; the peers get perfdhcp's requests as they are.
#
# perfdhcp reads its answers from one thread through the default receive queue (about 200
# datagrams), which overflows whenever that thread is not scheduled for a moment; those drops would
# be charged to the server. So perfdhcp runs with a preloaded library (PRELOAD, by default the one
# built in bench/dhcp of DHCP_SERVE's build folder) that gives its sockets an 8 MiB queue, for every server alike. Each
# server keeps the receive queue it asks for itself. The table shows where datagrams were lost:
# "srv q" and "gen q" count the receive-queue overflows in the server's and in perfdhcp's namespace.
#
# dhcp_serve probes each address before its first offer (about 500 ms, as nobody answers here). perfdhcp
# starts a new exchange, with a new xid, for its 200 clients all the time; while a client's first
# DISCOVER waits for its probe, the client's further DISCOVERs are folded into that one waiting answer,
# which carries the latest xid, so perfdhcp counts the others as lost: about the rate times the first
# probe's time, 10-15 % of a 6-second run, with no receive-queue overflow. With --no-probe (as
# BASELINE, a wrapper script) "DO drop%" is 0.
#
# usage: dhcp_throughput.sh DHCP_SERVE   (env: RATE=40000 SECONDS_PER_SERVER=6 SERVERS="ours dnsmasq kea"
#                                         ROUNDS=1: the servers are measured in turn this many times
#                                         PRELOAD=path/dhcp_receive_buffer_preload.so
#                                         BASELINE=another/dhcp_serve, measured as "baseline" when
#                                         SERVERS names it, e.g. an earlier build of the engine)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/netns.sh"
serve=${1:?usage: dhcp_throughput.sh DHCP_SERVE}
preload=${PRELOAD-$(dirname "$serve")/../bench/dhcp/dhcp_receive_buffer_preload.so}
[[ -z $preload || -f $preload ]] || { echo "missing $preload (set PRELOAD= to run without it)" >&2; exit 1; }
rate=${RATE:-40000}
period=${SECONDS_PER_SERVER:-6}
servers=${SERVERS:-ours dnsmasq kea}
rounds=${ROUNDS:-1}
((EUID == 0)) || { echo "needs root for network namespaces" >&2; exit 1; }
for tool in perfdhcp dnsmasq kea-dhcp4 nft ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/bench-dhcp-throughput.sh installs it)" >&2; exit 1; }
done

tag=$$
srv=zdhcp-bench-s-$tag
cli=zdhcp-bench-c-$tag
work=$(mktemp -d)
server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
drop_namespaces() {
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
}
cleanup() {
  stop_server
  drop_namespaces
  rm -rf "$work"
}
trap cleanup EXIT

make_namespaces() {
  join_by_veth "$srv" zbs0 "$cli" zbc0
  ip -n "$srv" addr add 10.77.0.1/16 dev zbs0
  ip -n "$cli" addr add 10.77.0.2/16 dev zbc0
  ip netns exec "$cli" nft -f - <<'NFT'
table ip zandrel_bench {
  chain prerouting {
    type filter hook prerouting priority raw; policy accept;
    ip daddr 255.255.255.255 udp dport 68 ip daddr set 10.77.0.2 udp dport set 67
  }
}
NFT
}

kea_config() {
  cat <<JSON
{ "Dhcp4": {
    "interfaces-config": { "interfaces": [ "zbs0" ], "dhcp-socket-type": "udp" },
    "lease-database": { "type": "memfile", "persist": false },
    "valid-lifetime": 3600,
    "subnet4": [ { "subnet": "10.77.0.0/16", "pools": [ { "pool": "10.77.1.0 - 10.77.1.255" } ] } ],
    "loggers": [ { "name": "kea-dhcp4", "output_options": [ { "output": "stderr" } ], "severity": "WARN" } ]
} }
JSON
}

# Clears giaddr (UDP payload bytes 24-27) and, with it, the now stale UDP checksum (0: none).
clear_relay_address() {
  ip netns exec "$srv" nft -f - <<'NFT'
table ip zandrel_bench_relay {
  chain prerouting {
    type filter hook prerouting priority raw; policy accept;
    udp dport 67 @th,256,32 set 0 udp checksum set 0
  }
}
NFT
}

start_server() { # name
  case $1 in
  ours | baseline)
    clear_relay_address
    local binary=$serve
    [[ $1 == baseline ]] && binary=${BASELINE:?BASELINE=path/to/dhcp_serve is needed for the baseline}
    ip netns exec "$srv" "$binary" 10.77.0.1 255.255.0.0 3600 10.77.1.0-10.77.1.255 2>"$work/$1.err" &
    ;;
  dnsmasq)
    ip netns exec "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=zbs0 \
      --dhcp-range=10.77.1.0,10.77.1.255,255.255.0.0,1h --dhcp-lease-max=1000 --no-ping --quiet-dhcp \
      --leasefile-ro --user=root --group=root --pid-file= 2>"$work/$1.err" &
    ;;
  kea)
    kea_config >"$work/kea.json"
    KEA_PIDFILE_DIR=$work KEA_LOCKFILE_DIR=$work ip netns exec "$srv" kea-dhcp4 -c "$work/kea.json" \
      >"$work/$1.err" 2>&1 &
    ;;
  esac
  server_pid=$!
  sleep 1.5
  kill -0 "$server_pid" 2>/dev/null || { echo "$1 did not start:"; cat "$work/$1.err"; return 1; }
}

receive_overflows() { # namespace: UDP datagrams lost to a full receive queue there
  ip netns exec "$1" awk '/^Udp:/ { if (!n++) for (i = 2; i <= NF; ++i) col[$i] = i; else print $col["RcvbufErrors"] }' /proc/net/snmp
}

cpu_ticks() { # pid: user+system clock ticks so far
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Prints: name rate do_drops% ra_drops% do_avg_ms ra_avg_ms exchanges cpu_us_per_exchange cpu_share%
#         server_queue_overflows generator_queue_overflows
measure() { # name
  make_namespaces
  start_server "$1"
  local before after
  before=$(cpu_ticks "$server_pid")
  local t0=$SECONDS
  ip netns exec "$cli" env ${preload:+LD_PRELOAD="$preload"} timeout $((period + 30)) perfdhcp -4 -g single -R 200 -r "$rate" -p "$period" -W 200000 \
    -l 10.77.0.2 10.77.0.1 >"$work/$1.out" 2>&1 || true
  local elapsed=$((SECONDS - t0))
  after=$(cpu_ticks "$server_pid")
  local server_overflows client_overflows
  server_overflows=$(receive_overflows "$srv")
  client_overflows=$(receive_overflows "$cli")
  stop_server
  [[ -z ${SHOW_OUTPUT:-} ]] || cat "$work/$1.out" "$work/$1.err" >&2
  drop_namespaces
  awk -v name="$1" -v ticks=$((after - before)) -v srvq="$server_overflows" -v genq="$client_overflows" -v hz="$(getconf CLK_TCK)" -v period="$period" '
    /Statistics for: DISCOVER-OFFER/ { section = "do" }
    /Statistics for: REQUEST-ACK/    { section = "ra" }
    /drops ratio:/ { sub(/%.*/, "", $3); drops[section] = $3 }
    /avg delay:/   { avg[section] = $3 }
    /received packets:/ { received[section] = $3 }
    /^Rate:/ { rate = $2 }
    END {
      exchanges = received["ra"] + 0
      cpu = ticks / hz
      printf "%s %s %s %s %s %s %d %.2f %.0f %d %d\n", name, rate, drops["do"], drops["ra"], avg["do"], avg["ra"],
        exchanges, exchanges ? cpu * 1e6 / exchanges : 0, 100 * cpu / period, srvq, genq
    }' "$work/$1.out"
}

queue="system default"
[[ -n $preload ]] && queue="8 MiB via $(basename "$preload")"
echo "perfdhcp: -g single -R 200 -r $rate -p $period -W 200000, pool 10.77.1.0-10.77.1.255, relay 10.77.0.2 -> 10.77.0.1," \
  "receive queue $queue"
results=()
for _ in $(seq "$rounds"); do for name in $servers; do
  line=$(measure "$name") || { echo "$name: failed"; sed 's/^/  /' "$work/$name.out" 2>/dev/null; continue; }
  results+=("$line")
done; done

printf '%-8s %12s %9s %9s %11s %11s %10s %12s %8s %8s %8s\n' server "exch/s" "DO drop%" "RA drop%" "DO avg ms" \
  "RA avg ms" exchanges "CPU us/exch" "CPU %" "srv q" "gen q"
for line in "${results[@]}"; do
  # shellcheck disable=SC2086
  printf '%-8s %12s %9s %9s %11s %11s %10s %12s %8s %8s %8s\n' $line
done
# Per server the median of its rounds (the machine is shared, so single runs are noisy); ratios
# compare medians.
printf '%s\n' "${results[@]}" | awk '
  function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { if (!($1 in rates)) order[++names] = $1
    rates[$1] = rates[$1] " " $2; cpus[$1] = cpus[$1] " " $8; delays[$1] = delays[$1] " " ($5 + $6)
    drops[$1] = drops[$1] " " ($3 > $4 ? $3 : $4); rounds[$1]++ }
  END {
    printf "medians over rounds:\n%-8s %7s %12s %12s %15s %16s\n", "server", "rounds", "exch/s", "CPU us/exch", "DO+RA avg ms", "worst drop %"
    for (k = 1; k <= names; ++k) {
      n = order[k]; rate[n] = median(rates[n]); cpu[n] = median(cpus[n]); delay[n] = median(delays[n])
      worst = 0; split(drops[n], d, " "); for (i in d) if (d[i] + 0 > worst) worst = d[i] + 0
      printf "%-8s %7d %12.0f %12.2f %15.3f %16.3f\n", n, rounds[n], rate[n], cpu[n], delay[n], worst
    }
    if (!("ours" in rate)) exit
    if (("baseline" in rate) && rate["baseline"] > 0 && cpu["baseline"] > 0)
      printf "ours / baseline: exchange rate %.2fx, CPU per exchange %.2f\n", rate["ours"] / rate["baseline"], cpu["ours"] / cpu["baseline"]
    for (n in rate) {
      if (n == "ours" || n == "baseline") continue
      if (rate[n] > best_rate) { best_rate = rate[n]; best = n }
      if (best_cpu == "" || cpu[n] < best_cpu) { best_cpu = cpu[n]; cpu_peer = n }
      if (min_delay == "" || delay[n] < min_delay) min_delay = delay[n]
    }
    if (best_rate == 0) exit
    printf "ours / best peer (%s) exchange rate: %.2fx (target >= 1.2x)\n", best, rate["ours"] / best_rate
    if (best_cpu > 0) printf "ours / best peer (%s) CPU per exchange: %.2f (target <= 0.33)\n", cpu_peer, cpu["ours"] / best_cpu
    printf "ours DO+RA average delay %.3f ms, lowest peer %.3f ms\n", delay["ours"], min_delay
  }'
