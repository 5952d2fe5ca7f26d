#!/usr/bin/env bash
# The adapter access tests (fake and real kernel) under AddressSanitizer+UndefinedBehaviorSanitizer:
# the Linux backend reads kernel replies and extended-ack attributes through raw pointers, and forks
# the DHCP client. The kernel tests make their own network, mount and pid namespaces. Only the
# Qt-free part is configured and only the adapter test programs are built.
set -euo pipefail
root=${ZANDREL_ROOT:?}
build_root=${ZANDREL_BUILD_ROOT:?}
dir=$build_root/adapter-sanitize
jobs=$(nproc)

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_WITH_QT=OFF \
  -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=ON -DZANDREL_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" -j"$jobs" --target adapter_linux_test adapter_kernel_test dhcp_serve

status=0
for program in adapter_linux_test adapter_kernel_test; do
  binary=$(find "$dir/tests/adapter" -name "$program" -type f | head -n1)
  args=()
  [[ $program == adapter_kernel_test ]] && args=(--dhcp-serve="$(find "$dir/tools" -name dhcp_serve -type f | head -n1)")
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout 300 "$binary" --gtest_brief=1 "${args[@]}"
  result=$?
  set -e
  # 77: the kernel tests could not make namespaces (no root); that is a skip, not a failure.
  if ((result != 0 && result != 77)); then
    echo "FAILED: $program under address,undefined (exit $result)"
    status=1
  fi
done
exit $status
