# The prebuilt address file: codec and file operations, Qt Core only.
target_sources(zandrel_config PRIVATE ${CMAKE_CURRENT_LIST_DIR}/prebuilt_file.h ${CMAKE_CURRENT_LIST_DIR}/prebuilt_file.cpp)
target_link_libraries(zandrel_config PUBLIC Qt6::Core zandrel_common zandrel_state_file)
