#!/usr/bin/env bash
# Starts the test hosts (a real sshd, a real dockerd) once for a test run.
# Usage: up.sh STATE_DIR. Each host script writes what tests need to reach it
# into STATE_DIR; down.sh stops them.
set -euo pipefail
state=${1:?state folder}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$state"
for host in "$here"/*_up.sh; do
  [ -e "$host" ] || continue
  "$host" "$state"
done
