#!/usr/bin/env bash
# Installs what is missing, builds the application and the benchmark programs,
# and prints the benchmark table (also kept in build/bench/last-table.md).
# Usage: scripts/bench.sh [--quick]   (--quick: fewer repetitions, for a try-out)
# Exits non-zero only when a figure could not be measured.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVEX_BUILD_BENCH=ON >/dev/null
targets=(lumivex_bench_parse lumivex_bench_spawn lumivex_bench_relay)
# Read the whole target list first: with pipefail, "grep -q" stopping early
# would fail the pipe (make dies of SIGPIPE) and hide the window targets.
target_list=$(cmake --build build --target help)
if grep -qw lumivex_bench_window <<<"$target_list"; then
  targets+=(lumivex lumivex_bench_window)
fi
cmake --build build -j "$(nproc)" --target "${targets[@]}"
exec node bench/bench.js --build build "$@"
