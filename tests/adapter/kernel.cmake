# Against the real kernel: the test program moves itself into new network, mount and pid namespaces
# (it needs root for that and reports a skip without). The DHCP case runs the headless DHCP server
# tools/dhcp_serve.
add_executable(adapter_kernel_test ${CMAKE_CURRENT_LIST_DIR}/kernel_test.cpp)
target_link_libraries(adapter_kernel_test PRIVATE zandrel_adapter GTest::gtest)
gtest_discover_tests(adapter_kernel_test DISCOVERY_TIMEOUT 60 TEST_PREFIX adapter_kernel. EXTRA_ARGS --dhcp-serve=$<TARGET_FILE:dhcp_serve>
                     PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 90 LABELS netns)

# On links owned by NetworkManager, systemd-networkd and nobody: run by the CI phase that installs the
# managers, inside tests/adapter/managed_links_env.sh (not by ctest, which has no managers).
add_executable(adapter_managed_test ${CMAKE_CURRENT_LIST_DIR}/managed_test.cpp)
target_link_libraries(adapter_managed_test PRIVATE zandrel_adapter GTest::gtest_main)
