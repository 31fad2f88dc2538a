#!/usr/bin/env bash
# Stops the SSH test hosts that ssh_up.sh started for STATE_DIR and removes
# their entries from root's known_hosts. Usage: ssh_down.sh STATE_DIR
set -uo pipefail
state=${1:?state folder}
dir="$state/ssh"
[ -d "$dir" ] || exit 0
# True while PID runs (a zombie waiting for its parent to reap it counts as ended).
alive() {
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$st" ] && [ "$st" != Z ]
}

known_hosts="$(getent passwd "$(id -un)" | cut -d: -f6)/.ssh/known_hosts"

for name in port port_nodocker port_zsh port_fish; do
  pidfile="$dir/sshd_$name.pid"
  if [ -s "$pidfile" ]; then
    pid=$(cat "$pidfile")
    # Only stop the process when it is still the sshd of this state folder.
    if grep -qF "$dir/sshd_$name.conf" "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 1 50); do
        alive "$pid" || break
        sleep 0.1
      done
      alive "$pid" && kill -9 "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
  fi
  if [ -s "$dir/$name" ] && [ -f "$known_hosts" ]; then
    # Other test runs on this machine edit the same file: one at a time.
    flock "$known_hosts.lock" ssh-keygen -q -R "[127.0.0.1]:$(cat "$dir/$name")" -f "$known_hosts" >/dev/null 2>&1
    rm -f "$known_hosts.old"
  fi
done
exit 0
