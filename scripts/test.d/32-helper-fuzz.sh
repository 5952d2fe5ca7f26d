#!/usr/bin/env bash
# Fuzzes zandrel-helper's request decoder with libFuzzer (clang-14, ASan + UBSan) for a bounded time:
# every byte a window sends passes it, and a request that decodes must encode back to the same bytes.
# HELPER_FUZZ_SECONDS (default 30) sets the time; HELPER_FUZZ_RUNS, when set, a number of executions
# instead. Findings are written to the build folder, never into the source tree.
set -euo pipefail
root=${ZANDREL_ROOT:?}
build_root=${ZANDREL_BUILD_ROOT:?}
dir=$build_root/dhcp-fuzz # the same clang build as the DHCP fuzzer
seconds=${HELPER_FUZZ_SECONDS:-30}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZANDREL_WITH_QT=OFF -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_FUZZ=ON \
  -DZANDREL_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j"$(nproc)" --target helper_request_fuzz
fuzzer=$(find "$dir/fuzz" -name helper_request_fuzz -type f | head -n1)

corpus=$dir/helper-corpus
findings=$dir/helper-findings
mkdir -p "$corpus" "$findings"
cp -n "$root"/fuzz/helper/corpus/* "$corpus"/
limit=(-max_total_time="$seconds")
[[ -n ${HELPER_FUZZ_RUNS:-} ]] && limit=(-runs="$HELPER_FUZZ_RUNS")
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  timeout $((seconds + 60)) "$fuzzer" "${limit[@]}" -max_len=512 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$corpus"
