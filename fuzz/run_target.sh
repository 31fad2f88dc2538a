#!/usr/bin/env bash
# Runs one fuzz target: first over every input of its stored corpus, then
# fuzzing for SECONDS. New inputs go to a temporary folder (the stored corpus
# is only read); an input that fails is written to ARTIFACTS and the exit
# status is not 0.
# Usage: run_target.sh TARGET_BINARY CORPUS_DIR SECONDS ARTIFACTS_DIR [libFuzzer options...]
set -euo pipefail
binary=$1 corpus=$2 seconds=$3 artifacts=$4
shift 4
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
# -timeout: one input taking a minute is a failure (a reader must cost time in
# proportion to its input; a busy machine stalls for seconds, not a minute);
# -rss_limit_mb likewise for memory.
"$binary" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len=16384 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$work" "$corpus"
