# Page tests: node's test runner drives the real application under Xvfb.
# One ctest entry per test file, so files run in parallel with everything else.
if(TARGET lumivex)
  find_program(LUMIVEX_NODE node REQUIRED)
  file(GLOB LUMIVEX_PAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page/*_test.js)
  foreach(test_file ${LUMIVEX_PAGE_TESTS})
    get_filename_component(test_name ${test_file} NAME_WE)
    add_test(NAME page_${test_name}
      COMMAND ${LUMIVEX_NODE} --test ${test_file}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/page)
    set_tests_properties(page_${test_name} PROPERTIES
      FIXTURES_REQUIRED test_hosts
      LABELS "hosts;page"
      TIMEOUT 900
      ENVIRONMENT "LUMIVEX_APP=$<TARGET_FILE:lumivex>;LUMIVEX_APP_LOCAL_MLX=$<TARGET_FILE:lumivex_local_mlx>;LUMIVEX_TEST_STATE_DIR=${CMAKE_BINARY_DIR}/test-hosts")
  endforeach()
endif()
