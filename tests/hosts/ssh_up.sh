#!/usr/bin/env bash
# Starts two real OpenSSH servers on 127.0.0.1 for one test run, logging in as
# root with a client key made for the run:
#   STATE/ssh/port            the main host; remote PATH starts with
#                             STATE/remote-bin and DOCKER_HOST comes from
#                             STATE/docker_host when that file exists
#                             and it allows local port forwards (ssh -L)
#   STATE/ssh/port_nodocker   a host whose remote PATH is only
#                             STATE/remote-bin-nodocker (links to the usual
#                             tools, but no docker and no nvidia-smi), and
#                             which refuses port forwarding
#   STATE/ssh/port_zsh        the main host as a user whose login shell is
#   STATE/ssh/port_fish       zsh (or fish) sees it: sshd hands each command
#                             to that shell, as it hands it to the shell of
#                             the user database (macOS's default is zsh)
#   STATE/ssh/id_ed25519      the client key for all of them
#   STATE/remote-home         HOME of the remote sessions, so that "~" in a
#                             remote script stays inside the run's state
# Both hosts are recorded in root's known_hosts (ssh reads the file of the
# user database, not of HOME); ssh_down.sh removes those entries again.
# Usage: ssh_up.sh STATE_DIR
set -euo pipefail
state=$(mkdir -p "${1:?state folder}" && cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dir="$state/ssh"

# A previous run that was not stopped leaves its servers behind: stop them.
"$here/ssh_down.sh" "$state" || true

for shell in zsh fish; do
  command -v "$shell" >/dev/null ||
    { echo "$shell is missing, which a test host uses as a login shell: run scripts/install-deps.sh" >&2; exit 1; }
done

rm -rf "$dir"
mkdir -p "$dir" "$state/remote-bin" "$state/remote-home" "$state/remote-bin-nodocker"
chmod 700 "$dir"
mkdir -p /run/sshd
chmod 755 /run/sshd

ssh-keygen -q -t ed25519 -N '' -C lumivex-test-host -f "$dir/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C lumivex-test-client -f "$dir/id_ed25519"
cp "$dir/id_ed25519.pub" "$dir/authorized_keys"
chmod 600 "$dir/id_ed25519" "$dir/authorized_keys" "$dir/host_ed25519"

# The tools a server script may call, without docker or nvidia-smi.
for tool in sh bash dash cat echo printf test find rm rmdir mkdir ls mv cp ln \
    sed grep awk head tail tr cut sort uniq wc sleep true false env id whoami \
    basename dirname xargs du df stat date uname ss netstat curl kill ps touch \
    chmod readlink realpath tee expr seq; do
  path=$(PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin command -v "$tool" || true)
  case "$path" in /*) ln -sf "$path" "$state/remote-bin-nodocker/$tool" ;; esac
done

known_hosts="$(getent passwd "$(id -un)" | cut -d: -f6)/.ssh/known_hosts"
mkdir -p "$(dirname "$known_hosts")"
chmod 700 "$(dirname "$known_hosts")"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_sshd NAME REMOTE_PATH TCP_FORWARDING [LOGIN_SHELL]: starts one sshd
# and writes its port to $dir/NAME. With LOGIN_SHELL, each session's command
# runs under that shell, as under a user whose login shell it is.
start_sshd() {
  local name=$1 remote_path=$2 forwarding=$3 login_shell=${4:-}
  local force=""
  if [ -n "$login_shell" ]; then
    force="ForceCommand exec $login_shell -c \"\$SSH_ORIGINAL_COMMAND\""
  fi
  local config="$dir/sshd_$name.conf" pidfile="$dir/sshd_$name.pid" log="$dir/sshd_$name.log"
  local setenv="\"PATH=$remote_path\" \"HOME=$state/remote-home\""
  if [ -s "$state/docker_host" ]; then
    setenv="$setenv \"DOCKER_HOST=$(head -n1 "$state/docker_host")\""
  fi
  local attempt port
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$(free_port)
    cat >"$config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $dir/host_ed25519
PidFile $pidfile
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding $forwarding
PermitUserEnvironment no
MaxStartups 500:30:1000
MaxSessions 100
LoginGraceTime 60
# VERBOSE logs every accepted login with its key's fingerprint, so that a
# test can count the connections made with a key of its own.
LogLevel VERBOSE
SetEnv $setenv
$force
EOF
    rm -f "$pidfile" "$log"
    /usr/sbin/sshd -t -f "$config"
    # sshd detaches once it listens; the pid file appears after the bind.
    /usr/sbin/sshd -f "$config" -E "$log" </dev/null >/dev/null 2>&1 || true
    local i
    for i in $(seq 1 50); do
      [ -s "$pidfile" ] && break
      grep -q "Cannot bind" "$log" 2>/dev/null && break
      sleep 0.1
    done
    if [ -s "$pidfile" ]; then
      echo "$port" >"$dir/$name"
      # An entry for this port left by a run that never stopped names another
      # host key; the port is ours now, so it is stale.
      flock "$known_hosts.lock" ssh-keygen -q -R "[127.0.0.1]:$port" -f "$known_hosts" >/dev/null 2>&1 || true
      rm -f "$known_hosts.old"
      # Record the host key now, so that concurrent first logins of the tests
      # do not all write it; this login also proves the host works.
      local out
      if out=$(ssh -p "$port" -o BatchMode=yes -o ConnectTimeout=7 \
          -o StrictHostKeyChecking=accept-new -o IdentitiesOnly=yes \
          -i "$dir/id_ed25519" -- root@127.0.0.1 'echo ssh-test-host-ok' </dev/null 2>"$dir/login_$name.err") &&
          [ "$out" = ssh-test-host-ok ]; then
        return 0
      fi
      echo "ssh test host $name on port $port does not answer: $out" >&2
      cat "$dir/login_$name.err" >&2 || true
      cat "$log" >&2 || true
      return 1
    fi
  done
  echo "could not start the ssh test host $name" >&2
  cat "$log" >&2 || true
  return 1
}

main_path="$state/remote-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
start_sshd port "$main_path" local
start_sshd port_nodocker "$state/remote-bin-nodocker:/nonexistent" no
start_sshd port_zsh "$main_path" local "$(command -v zsh)"
start_sshd port_fish "$main_path" local "$(command -v fish)"
