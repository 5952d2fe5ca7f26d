#!/usr/bin/env bash
# Fuzzes the DHCP codec with libFuzzer (clang-14, ASan + UBSan) for a bounded time.
# DHCP_FUZZ_SECONDS (default 45) sets the time; DHCP_FUZZ_RUNS, when set, a number of executions
# instead. Findings are written to the build folder, never into the source tree.
set -euo pipefail
root=${ZANDREL_ROOT:?}
build_root=${ZANDREL_BUILD_ROOT:?}
dir=$build_root/dhcp-fuzz
seconds=${DHCP_FUZZ_SECONDS:-45}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZANDREL_WITH_QT=OFF -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_FUZZ=ON \
  -DZANDREL_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j"$(nproc)" --target dhcp_message_fuzz
fuzzer=$(find "$dir/fuzz" -name dhcp_message_fuzz -type f | head -n1)

corpus=$dir/corpus
findings=$dir/findings
mkdir -p "$corpus" "$findings"
cp -n "$root"/fuzz/dhcp/corpus/* "$corpus"/
limit=(-max_total_time="$seconds")
[[ -n ${DHCP_FUZZ_RUNS:-} ]] && limit=(-runs="$DHCP_FUZZ_RUNS")
# One process, bounded: the wall-clock timeout is a backstop against a hang in the fuzzer itself.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  timeout $((seconds + 60)) "$fuzzer" "${limit[@]}" -max_len=1500 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$corpus"
