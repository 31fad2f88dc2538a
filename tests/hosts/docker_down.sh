#!/usr/bin/env bash
# Stops the Docker engine of docker_up.sh and removes everything it made:
# containers, the engine, its bridge, its folders. Usage: docker_down.sh STATE_DIR
set -uo pipefail
state=${1:?state folder}
[ -d "$state" ] || exit 0
root="$state/docker"
tmp=$(cat "$state/docker_tmp" 2>/dev/null || true)
pid=$(cat "$state/docker_pid" 2>/dev/null || true)

if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  export DOCKER_HOST=$(cat "$state/docker_host")
  ids=$(docker ps -aq 2>/dev/null)
  [ -n "$ids" ] && docker rm -f $ids >/dev/null 2>&1
  kill -TERM "$pid"
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
fi

bridge=$(cat "$state/docker_bridge" 2>/dev/null || true)
[ -n "$bridge" ] && ip link delete "$bridge" 2>/dev/null

# Mounts the engine may have left behind under its folders.
for dir in "$root" "$tmp"; do
  [ -n "$dir" ] && [ -d "$dir" ] || continue
  grep -o " $dir/[^ ]*" /proc/mounts | sort -r | while read -r mnt; do umount -l "$mnt" 2>/dev/null; done
  rm -rf "$dir"
done
rm -f "$state"/docker_host "$state"/docker_image "$state"/docker_bridge "$state"/docker_tmp "$state"/docker_pid
exit 0
