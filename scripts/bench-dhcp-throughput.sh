#!/usr/bin/env bash
# Installs what the DHCP throughput benchmark needs, builds dhcp_serve and runs the benchmark
# (root: it makes network namespaces). Not part of CI; it prints figures and fails only when it
# cannot run. Settings: RATE, SECONDS_PER_SERVER, SERVERS, ROUNDS (default 3 here; see
# bench/dhcp/dhcp_throughput.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZANDREL_BUILD_ROOT:-$root/build}/bench-dhcp
bash "$root/scripts/install-deps.sh" build dhcp-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_WITH_QT=OFF -DZANDREL_BUILD_TESTS=OFF \
  -DZANDREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target dhcp_serve dhcp_codec_bench dhcp_receive_buffer_preload
"$build/bench/dhcp/dhcp_codec_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
PRELOAD=${PRELOAD-$build/bench/dhcp/dhcp_receive_buffer_preload.so} ROUNDS=${ROUNDS:-3} exec bash "$root/bench/dhcp/dhcp_throughput.sh" "$build/tools/dhcp_serve"
