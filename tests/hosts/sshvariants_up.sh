#!/usr/bin/env bash
# A second real sshd on 127.0.0.1 for the tests that need a remote server set
# up differently: each login key gives its session its own PATH (and
# DOCKER_HOST), so one server offers several "machines".
# Usage: sshvariants_up.sh STATE_DIR (after docker_up.sh)
#
# Writes STATE_DIR/sshvariants/: port, user, and keys/NAME for each variant:
#   full        the Docker test engine and the stand-in nvidia-smi (a100-pair)
#   no-docker   the system's programs, but no docker
#   no-gpu-tool the system PATH: docker, but no nvidia-smi
#   gpu-hang    a stand-in nvidia-smi that never answers in time
set -euo pipefail
state=$(cd "${1:?state folder}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures/gpu" && pwd)
dir="$state/sshvariants"

"$here/sshvariants_down.sh" "$state" >/dev/null 2>&1 || true
mkdir -p "$dir/keys" "$dir/nodocker-bin" "$dir/gpu-bin" "$dir/hang-bin" /run/sshd
chmod 700 "$dir/keys"

for variant in gpu hang; do
  fixture=$([ "$variant" = gpu ] && echo a100-pair || echo hang)
  printf '#!/bin/sh\nexec "%s/nvidia-smi" "%s/%s" "$@"\n' "$fixtures" "$fixtures" "$fixture" >"$dir/$variant-bin/nvidia-smi"
  chmod +x "$dir/$variant-bin/nvidia-smi"
done

# A machine without docker: every other program of the system PATH.
shopt -s extglob nullglob
cp -s -n /usr/local/bin/!(docker*) /usr/bin/!(docker*) "$dir/nodocker-bin/" 2>/dev/null || true
shopt -u extglob nullglob

docker_host=$(cat "$state/docker_host" 2>/dev/null || true)
system_path=/usr/local/bin:/usr/bin:/bin
declare -A env_of=(
  [full]="PATH=$dir/gpu-bin:$system_path\",environment=\"DOCKER_HOST=$docker_host"
  [no-docker]="PATH=$dir/nodocker-bin"
  [no-gpu-tool]="PATH=$system_path\",environment=\"DOCKER_HOST=$docker_host"
  [gpu-hang]="PATH=$dir/hang-bin:$system_path"
)
: >"$dir/authorized_keys"
for variant in "${!env_of[@]}"; do
  ssh-keygen -q -t ed25519 -N '' -C "lumivex-test-$variant" -f "$dir/keys/$variant"
  echo "environment=\"${env_of[$variant]}\" $(cat "$dir/keys/$variant.pub")" >>"$dir/authorized_keys"
done
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitUserEnvironment yes
LogLevel ERROR
CONFIG
/usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
for _ in $(seq 1 50); do [ -s "$dir/sshd.pid" ] && break; sleep 0.1; done
[ -s "$dir/sshd.pid" ] || { cat "$dir/sshd.log" >&2; exit 1; }
echo "$port" >"$dir/port"
id -un >"$dir/user"
