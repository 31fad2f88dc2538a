#!/usr/bin/env bash
# Starts real Secret Services for one test run: private D-Bus session buses,
# each with gnome-keyring's secrets component on it. Their files live in the
# state folder, never in the user's own keyrings.
#   STATE/keyring/bus         the address of a bus whose login collection is
#                             created and unlocked with a password made for
#                             the run; tests set DBUS_SESSION_BUS_ADDRESS to it
#   STATE/keyring/locked_bus  a bus whose login collection exists but is
#                             locked again (nothing can be stored there, and
#                             the prompt to unlock it fails without a display)
# Usage: keyring_up.sh STATE_DIR
set -euo pipefail
state=$(cd "${1:?state folder}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dir="$state/keyring"
"$here/keyring_down.sh" "$state" >/dev/null 2>&1 || true
rm -rf "$dir"
mkdir -p "$dir"
chmod 700 "$dir"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/password"
chmod 600 "$dir/password"

# start_keyring NAME UNLOCK: a bus in $dir/NAME with a keyring on it; its
# address goes to $dir/NAME once the keyring owns the Secret Service's name.
start_keyring() (
  local name=$1 lock=$2
  local home="$dir/$name.d"
  mkdir -p "$home/home" "$home/data" "$home/run"
  chmod 700 "$home/run"
  local address="unix:path=$home/run/bus"
  # A bus that fails to start says why (it once ended a test run silently),
  # and gets two more tries, since a busy machine can fail it once.
  local tries=0
  until dbus-daemon --session --fork --address="$address" --print-pid=3 --nosyslog 3>"$home/bus.pid" \
      2>"$home/bus.log"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 3 ]; then
      echo "keyring_up: the session bus for $name did not start:" >&2
      cat "$home/bus.log" >&2
      return 1
    fi
    rm -f "$home/run/bus"
    sleep 0.5
  done
  export DBUS_SESSION_BUS_ADDRESS=$address HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
  gnome-keyring-daemon --unlock --components=secrets <"$dir/password" >/dev/null
  for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
      if [ "$lock" = lock ]; then
        dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
          org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
      fi
      echo "$address" >"$dir/$name"
      return 0
    fi
    sleep 0.1
  done
  echo "keyring_up: the Secret Service on $name did not start" >&2
  return 1
)
start_keyring bus open
start_keyring locked_bus lock
