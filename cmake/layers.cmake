# One static library per layer folder. A layer links only the layers right
# below it (BELOW names one or more: docker and gpu sit side by side), so a
# source that includes a higher folder fails to link as well as failing
# tests/layers_check.sh. Each folder's CMakeLists.txt names its sources
# and its unit tests; the tests are gathered into LUMIVEX_UNIT_TESTS for the
# one unit-test binary.
function(lumivex_layer name)
  cmake_parse_arguments(L "" "" "BELOW;SOURCES;TESTS" ${ARGN})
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
  set(tests)
  foreach(t ${L_TESTS})
    list(APPEND tests ${CMAKE_CURRENT_SOURCE_DIR}/${t})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY LUMIVEX_UNIT_TESTS ${tests})
endfunction()
