#!/usr/bin/env bash
# The Linux adapter backend on links owned by NetworkManager, systemd-networkd and nobody. Installs the
# managers, then runs the tests inside tests/adapter/managed_links_env.sh: new network, mount, uts and
# pid namespaces with their own dbus-daemon, NetworkManager, systemd-networkd and dnsmasq; nothing of the
# host's network, bus or services is touched. Built under AddressSanitizer+UndefinedBehaviorSanitizer
# (the D-Bus messages are read and copied field by field) in the same folder and with the same options
# as the adapter sanitizer phase, so only the test program itself is compiled here.
set -euo pipefail
root=${ZANDREL_ROOT:?}
build_root=${ZANDREL_BUILD_ROOT:?}
dir=$build_root/adapter-sanitize

bash "$root/scripts/install-deps.sh" managed-links
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_WITH_QT=OFF \
  -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=ON -DZANDREL_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" -j"$(nproc)" --target adapter_managed_test

binary=$(find "$dir/tests/adapter" -name adapter_managed_test -type f | head -n1)
set +e
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 Z10_SHOW_LOGS=1 \
  timeout 240 bash "$root/tests/adapter/managed_links_env.sh" "$binary" --gtest_brief=1
result=$?
set -e
# 77: no root or no namespaces here; that is a skip, not a failure.
if ((result == 77)); then
  echo "managed links: skipped"
  exit 0
fi
exit $result
