#!/usr/bin/env bash
# Stops the sshd of slowgpu_up.sh, forgets its host key in the user's
# known-hosts file, and removes its folder. Usage: slowgpu_down.sh STATE_DIR
set -uo pipefail
state=${1:?state folder}
dir="$state/slowgpu"
[ -d "$dir" ] || exit 0
pid=$(cat "$dir/sshd.pid" 2>/dev/null || true)
if [ -n "$pid" ] && grep -qF "$dir/sshd_config" "/proc/$pid/cmdline" 2>/dev/null; then
  kill "$pid" 2>/dev/null
fi
port=$(cat "$dir/port" 2>/dev/null || true)
known="$(getent passwd "$(id -un)" | cut -d: -f6)/.ssh/known_hosts"
if [ -n "$port" ] && [ -f "$known" ]; then
  # Other test runs on this machine edit the same file: one at a time.
  flock "$known.lock" ssh-keygen -q -R "[127.0.0.1]:$port" -f "$known" >/dev/null 2>&1
  rm -f "$known.old"
fi
rm -rf "$dir"
exit 0
