# The table model and the configuration dialog, against the in-memory adapter backend, offscreen.
find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(dialog_config_test
  ${CMAKE_CURRENT_LIST_DIR}/dialog_test_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog_config_test.cpp
)
target_link_libraries(dialog_config_test PRIVATE zandrel_config zandrel_adapter_fake Qt6::Widgets Qt6::Test
                                                 GTest::gtest)
gtest_discover_tests(dialog_config_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
