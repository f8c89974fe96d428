# The layering check: writes which Kelvo library links which (only links between
# Kelvo's own libraries count) and registers the CTest check that reads it with the
# sources. Included after every library is defined.
set(kelvo_libraries kelvo_text kelvo_base kelvo_store kelvo_providers kelvo_tools kelvo_extensions
  kelvo_agent kelvo_app)
set(kelvo_links "")
foreach(lib ${kelvo_libraries})
  get_target_property(deps ${lib} LINK_LIBRARIES)
  set(own "")
  foreach(dep ${deps})
    if(dep IN_LIST kelvo_libraries)
      list(APPEND own ${dep})
    endif()
  endforeach()
  list(JOIN own " " own)
  string(APPEND kelvo_links "${lib}: ${own}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/kelvo_links.txt "${kelvo_links}")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layering
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_layers.py
    ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/kelvo_links.txt)
# The check must itself catch what it is for: an upward include, an include
# between folders on one floor, and a link cycle through a third library.
add_test(NAME layering_catches_faults
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/layering/check_layers_test.py
    ${CMAKE_SOURCE_DIR}/scripts/check_layers.py)
