#!/usr/bin/env bash
# Stops the session buses of keyring_up.sh and the keyrings started on them.
# Usage: keyring_down.sh STATE_DIR
state=${1:?state folder}
dir="$state/keyring"
for home in "$dir"/*.d; do
  [ -d "$home" ] || continue
  # The keyring daemon of a bus: its environment names that bus.
  for p in $(pgrep -x gnome-keyring-d 2>/dev/null); do
    if { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=unix:path=$home/run/bus"; then
      kill "$p" 2>/dev/null
    fi
  done
  if [ -s "$home/bus.pid" ]; then
    pid=$(head -n1 "$home/bus.pid")
    if [ -n "$pid" ] && { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q "dbus-daemon"; then kill "$pid" 2>/dev/null; fi
  fi
done
rm -f "$dir/bus" "$dir/locked_bus"
exit 0
