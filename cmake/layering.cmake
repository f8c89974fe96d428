# The layering check: once every folder of the build is read, writes each target
# of the build (libraries, programs, test programs) with the targets it links and
# the sources it compiles to build/kelvo_targets.txt, and registers the CTest
# check that reads it with the sources (scripts/check_layers.py).

function(kelvo_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kelvo_collect_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(kelvo_write_targets)
  kelvo_collect_targets(${CMAKE_SOURCE_DIR} all)
  set(lines "# name kind: linked targets | sources (written by cmake/layering.cmake)\n")
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    elseif(type STREQUAL "EXECUTABLE")
      set(kind program)
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      set(kind interface)
    else()
      set(kind library)
    endif()
    if(kind STREQUAL "interface")
      get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
      set(sources "")
    else()
      get_target_property(deps ${target} LINK_LIBRARIES)
      get_target_property(sources ${target} SOURCES)
    endif()
    set(own_deps "")
    foreach(dep ${deps})
      if(TARGET ${dep} AND dep IN_LIST all)
        list(APPEND own_deps ${dep})
      endif()
    endforeach()
    get_target_property(target_dir ${target} SOURCE_DIR)
    set(own_sources "")
    foreach(source ${sources})
      if(source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE generated)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE inside)
      if(inside AND NOT generated)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
        list(APPEND own_sources ${rel})
      endif()
    endforeach()
    list(JOIN own_deps " " own_deps)
    list(JOIN own_sources " " own_sources)
    string(APPEND lines "${target} ${kind}: ${own_deps} | ${own_sources}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/kelvo_targets.txt "${lines}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelvo_write_targets)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layering
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_layers.py
    ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/kelvo_targets.txt)
# The check must itself catch what it is for: each fault of tests/layering/cases
# (a small tree laid over the clean one of tests/layering/clean) must fail it
# with the line the case expects, and the clean tree must pass.
add_test(NAME layering_passes_clean_tree
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/layering/check_layers_test.py
    ${CMAKE_SOURCE_DIR}/scripts/check_layers.py ${CMAKE_SOURCE_DIR}/tests/layering/clean clean)
file(GLOB layering_cases LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/layering/cases/*)
foreach(case_dir ${layering_cases})
  get_filename_component(case ${case_dir} NAME)
  add_test(NAME layering_catches_${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/layering/check_layers_test.py
      ${CMAKE_SOURCE_DIR}/scripts/check_layers.py ${CMAKE_SOURCE_DIR}/tests/layering/clean ${case_dir})
endforeach()
