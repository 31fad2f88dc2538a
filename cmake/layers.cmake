# One static library per layer folder. A layer links only the layers right
# below it (BELOW names one or more: docker and gpu sit side by side), so a
# source that includes a higher folder fails to link as well as failing
# tests/layers_check.sh. Each folder's CMakeLists.txt names its sources, its
# unit tests (TESTS: they need no test host) and its tests that log in to the
# SSH or Docker test hosts (HOST_TESTS); they are gathered into
# LUMIVEX_UNIT_TESTS and LUMIVEX_HOST_TESTS for the two test binaries.
function(lumivex_layer name)
  cmake_parse_arguments(L "" "" "BELOW;SOURCES;TESTS;HOST_TESTS" ${ARGN})
  add_library(lumivex_${name} STATIC ${L_SOURCES})
  target_include_directories(lumivex_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(lumivex_${name} PRIVATE -Wall -Wextra)
  if(L_BELOW)
    foreach(below ${L_BELOW})
      target_link_libraries(lumivex_${name} PUBLIC lumivex_${below})
    endforeach()
  else()
    target_link_libraries(lumivex_${name} PUBLIC Qt6::Core nlohmann_json::nlohmann_json Threads::Threads)
  endif()
  foreach(kind UNIT HOST)
    set(tests)
    set(names ${L_TESTS})
    if(kind STREQUAL "HOST")
      set(names ${L_HOST_TESTS})
    endif()
    foreach(t ${names})
      list(APPEND tests ${CMAKE_CURRENT_SOURCE_DIR}/${t})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY LUMIVEX_${kind}_TESTS ${tests})
  endforeach()
endfunction()
