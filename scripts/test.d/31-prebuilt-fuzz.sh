#!/usr/bin/env bash
# Fuzzes the prebuilt address reader briefly: clang-14 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeded with files the writer produced. Any crash, sanitizer report or
# broken round trip fails the phase. Bounded to 40 s of fuzzing (FUZZ_SECONDS overrides).
set -euo pipefail
root=${ZANDREL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
build=${ZANDREL_BUILD_ROOT:-$root/build}/fuzz-prebuilt
seconds=${FUZZ_SECONDS:-40}

bash "$root/scripts/install-deps.sh" build test

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_FUZZ=ON -DZANDREL_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target prebuilt_file_fuzz -j"$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cd "$work" # crash files land here, not in the tree
status=0
timeout $((seconds + 60)) "$build/fuzz/config/prebuilt_file_fuzz" "$work/corpus" "$root/fuzz/config/corpus" \
  -dict="$root/fuzz/config/prebuilt_file.dict" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 2>&1 | grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse)|NEW_FUNC|# Uses: ' || status=$?
if ((status != 0)); then
  for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [[ -e $crash ]] && echo "finding: $(basename "$crash"): $(xxd -p "$crash" | head -c 400)"
  done
  exit 1
fi
