# The unit tests of every core layer, built with the sanitizers into one
# binary of their own. Tests that need the SSH and Docker test hosts stay in
# the normal build (tests/CMakeLists.txt), where the hosts are started.
find_package(GTest REQUIRED)
include(GoogleTest)

# The unit tests only: they need no test host (ctest -L unit).
get_property(san_test_sources GLOBAL PROPERTY LUMIVEX_UNIT_TESTS)
set(san_support_sources
  ${PROJECT_SOURCE_DIR}/tests/support/docker_host.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/processes.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/ssh_host.cpp)

add_executable(lumivex_san_tests ${san_test_sources} ${san_support_sources})
target_include_directories(lumivex_san_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(lumivex_san_tests PRIVATE lumivex_core GTest::gtest GTest::gtest_main)
target_compile_definitions(lumivex_san_tests PRIVATE
  LUMIVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  LUMIVEX_EXPECTED_VERSION="${PROJECT_VERSION}"
  LUMIVEX_TEST_STATE_DIR="${CMAKE_BINARY_DIR}/test-hosts")

# A report of either sanitizer ends the test with a failure; leaks at exit
# are reported (LeakSanitizer is part of AddressSanitizer here).
set(LUMIVEX_SAN_ENV
  "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:exitcode=86"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  "LSAN_OPTIONS=exitcode=87")

gtest_discover_tests(lumivex_san_tests
  TEST_PREFIX "san."
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 LABELS unit ENVIRONMENT "${LUMIVEX_SAN_ENV}")
