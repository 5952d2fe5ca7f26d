# The prebuilt address table model and the configuration dialog. The dialog calls the adapter access
# operations but links no adapter library: the program links the real one, the tests the fake.
target_sources(zandrel_config PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/table_model.h
  ${CMAKE_CURRENT_LIST_DIR}/table_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog_config.h
  ${CMAKE_CURRENT_LIST_DIR}/dialog_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_text.h
  ${CMAKE_CURRENT_LIST_DIR}/error_text.cpp
)
target_link_libraries(zandrel_config PUBLIC Qt6::Widgets Qt6::Gui)
