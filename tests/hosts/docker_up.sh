#!/usr/bin/env bash
# Starts a private Docker engine for one test run and imports the offline test
# image. Usage: docker_up.sh STATE_DIR
#
# Several test runs may share this machine, so everything is this run's own:
# the data and exec roots, the socket, the pidfile, the containerd namespace,
# and a bridge with its own subnet. The engine leaves iptables alone (a second
# engine would fight over the same chains); published ports work through
# Docker's userland proxy.
#
# Writes into STATE_DIR: docker_host (the DOCKER_HOST URL), docker_image (the
# test image's name), docker_bridge, docker_tmp, and the engine's log.
set -euo pipefail
state=$(cd "${1:?state folder}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
image=lumivex-test/vllm:latest

"$here/docker_down.sh" "$state" >/dev/null 2>&1 || true

# Unix socket paths are short (about 107 bytes): keep the socket and the
# exec root (which holds containerd's sockets) in a short temporary folder.
tmp=$(mktemp -d /tmp/lvx-XXXXXX)
echo "$tmp" >"$state/docker_tmp"
tag=$(basename "$tmp" | tr -dc 'a-zA-Z0-9' | tail -c 6)
root="$state/docker"
mkdir -p "$root/data"

# A bridge of our own, on a /24 that no interface on this machine uses yet.
# The choice and the creation happen under one machine-wide lock.
# The bridge gets an address of its own, as Docker gives the bridges it makes:
# without one, Linux lends the bridge the lowest address among its ports, a
# container's link, and when that container goes the bridge's address changes
# while the other containers still send to the old one, learned by ARP. Their
# packets to this computer (the answers that Docker's proxy relays) are then
# dropped until ARP asks again, tens of seconds later; a streamed answer stalls
# and then comes in one burst.
bridge="lvx$tag"
bridge_mac=$(od -An -N5 -tx1 /dev/urandom | tr -s ' \n' ':')
bridge_mac="02${bridge_mac%:}"
exec 9>/tmp/lvx-docker-bridge.lock
flock 9
subnet=""
for _ in $(seq 1 200); do
  candidate="10.$((RANDOM % 56 + 200)).$((RANDOM % 256))"
  if ! ip -4 addr show | grep -q "inet $candidate\."; then subnet=$candidate; break; fi
done
[ -n "$subnet" ] || { echo "docker_up: no free subnet" >&2; exit 1; }
ip link add name "$bridge" address "$bridge_mac" type bridge
ip addr add "$subnet.1/24" dev "$bridge"
ip link set "$bridge" up
flock -u 9
echo "$bridge" >"$state/docker_bridge"

echo '{}' >"$root/daemon.json"
sock="$tmp/d.sock"
dockerd \
  --config-file "$root/daemon.json" \
  --data-root "$root/data" \
  --exec-root "$tmp/x" \
  --pidfile "$tmp/d.pid" \
  -H "unix://$sock" \
  --containerd-namespace "lvx-$tag" \
  --containerd-plugins-namespace "lvx-$tag-plugins" \
  --bridge "$bridge" \
  --iptables=false --ip-forward=false --ip-masq=false \
  >"$root/dockerd.log" 2>&1 &
echo "$!" >"$state/docker_pid"

export DOCKER_HOST="unix://$sock"
echo "$DOCKER_HOST" >"$state/docker_host"
for _ in $(seq 1 300); do
  docker version >/dev/null 2>&1 && break
  kill -0 "$(cat "$state/docker_pid")" 2>/dev/null || { cat "$root/dockerd.log" >&2; exit 1; }
  sleep 0.1
done
docker version >/dev/null || { cat "$root/dockerd.log" >&2; exit 1; }

# The test image: a root file system of busybox-static, the entry point and
# its HTTP server.
fs="$tmp/rootfs"
mkdir -p "$fs/bin" "$fs/www" "$fs/tmp" "$fs/model"
cp "$(command -v busybox)" "$fs/bin/busybox"
for tool in sh httpd sed mkdir cat echo sleep ls; do ln -s busybox "$fs/bin/$tool"; done
cp "$here/docker-image/serve" "$fs/serve"
# The API side, a static program so that the image needs no libraries.
gcc -static -O2 -o "$fs/api_server" "$here/docker-image/api_server.c" -lm
tar -C "$fs" -c . | docker import \
  --change 'ENTRYPOINT ["/serve"]' \
  --change 'ENV PATH=/bin' \
  --change 'EXPOSE 8000' \
  - "$image" >/dev/null
rm -rf "$fs"
echo "$image" >"$state/docker_image"
