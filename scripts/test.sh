#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit tests, the SSH
# and Docker test hosts, and the page tests against the running application).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
