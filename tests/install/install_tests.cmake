# The Debian package test: builds the package with CPack from this build
# folder, unpacks it and starts the unpacked executable under Xvfb.
if(TARGET lumivex)
  find_program(LUMIVEX_NODE node REQUIRED)
  add_test(NAME install_package
    COMMAND ${LUMIVEX_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/install/package_test.js
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/install)
  set_tests_properties(install_package PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "LUMIVEX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
