# The sanitizer build (LUMIVEX_SANITIZE=ON, its own build folder, clang):
# every core layer and its unit tests are compiled with AddressSanitizer and
# UndefinedBehaviorSanitizer, and with libFuzzer's coverage hooks so that the
# fuzz targets in fuzz/ see the code they call. Any sanitizer report stops the
# process with a failure (no recovery), so ctest fails on it.
option(LUMIVEX_SANITIZE "Build the core, its unit tests and the fuzz targets with ASan and UBSan (clang)" OFF)

if(LUMIVEX_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMIVEX_SANITIZE needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # The window is not part of the sanitizer build: Qt WebEngine is not
  # instrumented and the page tests run against the normal build.
  set(LUMIVEX_BUILD_APP OFF CACHE BOOL "" FORCE)
  set(LUMIVEX_BUILD_BENCH OFF CACHE BOOL "" FORCE)
  # -O1 with line tables: quick to compile, fast enough to run, and every
  # report still names file and line. Assertions stay on.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
