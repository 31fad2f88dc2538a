#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit tests, the SSH
# and Docker test hosts, and the page tests against the running application);
# then builds the core with AddressSanitizer and UndefinedBehaviorSanitizer
# into ./build-san and runs its unit tests and each fuzz target over its
# stored corpus and a few seconds of fuzzing. Any failure or sanitizer report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
(cd build && ctest --output-on-failure -j "$(nproc)" "$@")
scripts/build-san.sh
(cd build-san && ctest --output-on-failure -j "$(nproc)" "$@")
