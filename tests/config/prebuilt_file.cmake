# Tests of the prebuilt address file: byte vectors, read errors, round trips and the file operations.
add_executable(prebuilt_file_test ${CMAKE_CURRENT_LIST_DIR}/prebuilt_file_test.cpp)
target_link_libraries(prebuilt_file_test PRIVATE zandrel_config GTest::gtest_main)
gtest_discover_tests(prebuilt_file_test DISCOVERY_TIMEOUT 60)
