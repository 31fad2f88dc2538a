#!/usr/bin/env bash
# Fuzzes every target in fuzz/ (or the ones named) for SECONDS each, one after
# another, starting from the stored corpus in fuzz/corpus/TARGET. Inputs found
# on the way go to a temporary folder and are dropped; an input that breaks a
# target is kept in build-san/fuzz-artifacts/TARGET/ and the exit status is 1.
# Usage: scripts/fuzz.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "Usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
scripts/install-deps.sh
scripts/build-san.sh
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
for target in "${targets[@]}"; do
  echo "=== fuzz_$target: $seconds s"
  if ! fuzz/run_target.sh "build-san/fuzz/fuzz_$target" "fuzz/corpus/$target" "$seconds" \
       "build-san/fuzz-artifacts/$target"; then
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed: ${failed[*]} (inputs in build-san/fuzz-artifacts/)" >&2
  exit 1
fi
echo "No target failed."
