#!/usr/bin/env bash
# Configures and builds the sanitizer build into ./build-san: the core layers,
# their unit tests and the fuzz targets, compiled by clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage hooks
# (cmake/sanitize.cmake). Not the window: it needs the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-san -DCMAKE_CXX_COMPILER=clang++ -DLUMIVEX_SANITIZE=ON >/dev/null
cmake --build build-san -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
