# Compiles a text file into a target: zandrel_embed_text(TARGET FILE HEADER NAME) generates, at build
# time and again whenever FILE changes, the header HEADER (a path such as "adapter/x.h", included under
# that name) that defines `inline constexpr char NAME[]` holding FILE's bytes. The file stays a file
# of its own in the tree, readable and checkable by the tools of its language.
#
# Run as a script (cmake -DINPUT=.. -DOUTPUT=.. -DNAME=.. -P embed_text.cmake) it writes the header.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" text)
  cmake_path(GET INPUT FILENAME input_name)
  set(delimiter "zandrel_embed")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${delimiter}\"")
  endif()
  file(WRITE "${OUTPUT}.new"
       "// Generated at build time from ${input_name}; edit that file instead.\n#pragma once\n\n"
       "inline constexpr char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";\n")
  # Only a changed header makes its includers compile again.
  file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.new")
  return()
endif()

set(ZANDREL_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(zandrel_embed_text target file header name)
  set(root ${CMAKE_BINARY_DIR}/generated)
  set(input ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(output ${root}/${header})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name} -P ${ZANDREL_EMBED_TEXT_SCRIPT}
    DEPENDS ${input} ${ZANDREL_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PRIVATE ${root})
endfunction()
