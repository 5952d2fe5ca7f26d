#!/usr/bin/env bash
# The DHCP engine's tests once under AddressSanitizer+UndefinedBehaviorSanitizer and once under
# ThreadSanitizer, so that memory faults and races between the serving thread and its owner fail
# the run. Only the Qt-free part is configured and only the DHCP test programs are built.
set -euo pipefail
root=${ZANDREL_ROOT:?}
build_root=${ZANDREL_BUILD_ROOT:?}
jobs=$(nproc)

status=0
for sanitize in address,undefined thread; do
  dir=$build_root/dhcp-sanitize-${sanitize//,/-}
  echo "--- DHCP tests under -fsanitize=$sanitize"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_WITH_QT=OFF \
    -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=OFF -DZANDREL_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j"$jobs" --target dhcp_tests dhcp_socket_tests
  # ThreadSanitizer needs a memory layout that high address randomisation can break: run without it.
  launch=()
  [[ $sanitize == thread ]] && launch=(setarch "$(uname -m)" -R)
  for program in dhcp_tests dhcp_socket_tests; do
    binary=$(find "$dir/tests" -name "$program" -type f | head -n1)
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      timeout 300 "${launch[@]}" "$binary" --gtest_brief=1; then
      echo "FAILED: $program under $sanitize"
      status=1
    fi
  done
done
exit $status
