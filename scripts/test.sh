#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks included) and runs every test:
# the ctest suite first, then each extra phase in scripts/test.d/ (sanitizer builds, fuzzing, the
# cross-built Windows side), in name order. Every phase runs even when an earlier one failed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZANDREL_ROOT=$root
export ZANDREL_BUILD_ROOT=${ZANDREL_BUILD_ROOT:-$root/build}
jobs=$(nproc)

bash "$root/scripts/install-deps.sh" build test || exit 1

passed=0
failed=0
failed_names=()
record() { # name status
  if (($2 == 0)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_names+=("$1")
  fi
}

main_build=$ZANDREL_BUILD_ROOT/test
(
  set -e
  cmake -S "$root" -B "$main_build" -G Ninja -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=ON
  cmake --build "$main_build" -j"$jobs"
  ctest --test-dir "$main_build" --output-on-failure -j"$jobs" --timeout 300
)
record ctest $?

shopt -s nullglob
for phase in "$root"/scripts/test.d/*.sh; do
  name=$(basename "$phase" .sh)
  echo "=== phase $name"
  start=$SECONDS
  bash "$phase"
  status=$?
  echo "=== phase $name: exit $status after $((SECONDS - start)) s"
  record "$name" "$status"
done

((failed == 0)) || echo "failed phases: ${failed_names[*]}"
echo "phases: $passed passed, $failed failed"
((failed == 0))
