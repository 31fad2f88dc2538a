#!/usr/bin/env bash
# Stops what up.sh started. Usage: down.sh STATE_DIR
set -uo pipefail
state=${1:?state folder}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for host in "$here"/*_down.sh; do
  [ -e "$host" ] || continue
  "$host" "$state" || status=1
done
exit $status
