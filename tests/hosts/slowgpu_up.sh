#!/usr/bin/env bash
# A remote machine whose nvidia-smi never answers in time: a real sshd on
# 127.0.0.1 whose sessions find a stand-in nvidia-smi that sleeps first.
# Usage: slowgpu_up.sh STATE_DIR
#
# Writes STATE_DIR/slowgpu/: port, user, id_ed25519 (the client key).
set -euo pipefail
state=$(mkdir -p "${1:?state folder}" && cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures/gpu" && pwd)
dir="$state/slowgpu"

"$here/slowgpu_down.sh" "$state" >/dev/null 2>&1 || true
mkdir -p "$dir/bin" "$dir/home" /run/sshd
chmod 700 "$dir"
printf '#!/bin/sh\nexec "%s/nvidia-smi" "%s/hang" "$@"\n' "$fixtures" "$fixtures" >"$dir/bin/nvidia-smi"
chmod +x "$dir/bin/nvidia-smi"

ssh-keygen -q -t ed25519 -N '' -C lumivex-test-slowgpu -f "$dir/id_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
cp "$dir/id_ed25519.pub" "$dir/authorized_keys"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
MaxStartups 100:30:200
LogLevel ERROR
SetEnv "PATH=$dir/bin:/usr/local/bin:/usr/bin:/bin" "HOME=$dir/home"
CONFIG
/usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log" </dev/null >/dev/null 2>&1
for _ in $(seq 1 50); do [ -s "$dir/sshd.pid" ] && break; sleep 0.1; done
[ -s "$dir/sshd.pid" ] || { cat "$dir/sshd.log" >&2; exit 1; }
echo "$port" >"$dir/port"
id -un >"$dir/user"
# Record the host key now rather than in the tests' first logins.
ssh -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o IdentitiesOnly=yes \
  -i "$dir/id_ed25519" -- "$(id -un)@127.0.0.1" true </dev/null 2>/dev/null
