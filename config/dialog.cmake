# The prebuilt address table model and the configuration dialog. The dialog calls the adapter access
# operations but links no adapter library: the program links the real one, the tests the fake.
target_sources(zandrel_config PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/table_model.h
  ${CMAKE_CURRENT_LIST_DIR}/table_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog_config.h
  ${CMAKE_CURRENT_LIST_DIR}/dialog_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/images.h
  ${CMAKE_CURRENT_LIST_DIR}/images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_text.h
  ${CMAKE_CURRENT_LIST_DIR}/error_text.cpp
)
if(NOT WIN32)
  target_compile_definitions(zandrel_config PRIVATE
    ZANDREL_INSTALLED_DATA_DIR="${CMAKE_INSTALL_FULL_DATADIR}/zandrel")
endif()
target_link_libraries(zandrel_config PUBLIC Qt6::Widgets Qt6::Gui)
