#include "exec/command_line.h"

#include <algorithm>

#include "exec/quoting.h"
#include "base/text.h"

namespace lumivex {

std::string compose_local_path(const std::optional<std::string>& inherited) {
  std::vector<std::string> entries;
  if (inherited && is_valid_utf8(*inherited)) {
    size_t start = 0;
    while (start <= inherited->size()) {
      size_t end = inherited->find(':', start);
      if (end == std::string::npos) end = inherited->size();
      if (end > start) entries.push_back(inherited->substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.emplace_back(dir);
  }
  std::string path;
  for (const std::string& entry : entries) {
    if (!path.empty()) path += ':';
    path += entry;
  }
  return path;
}

std::string ssh_destination(const Server& server) {
  const std::string user = trim_whitespace(server.username);
  const std::string host = trim_whitespace(server.hostname);
  return user.empty() ? host : user + "@" + host;
}

namespace {

// Every option of today's connection: batch mode, time-outs, host-key policy,
// the port and the key. A master gets them all, so the checks it makes are
// the ones a connection of its own would make.
std::vector<std::string> connection_options(const Server& server) {
  std::vector<std::string> args = {
      "-p", std::to_string(server.port),
      "-o", "BatchMode=yes",
      "-o", "ConnectTimeout=7",
      "-o", "ServerAliveInterval=5",
      "-o", "ServerAliveCountMax=2",
      "-o", "StrictHostKeyChecking=accept-new",
  };
  const std::string key = trim_whitespace(server.sshKeyPath);
  if (!key.empty()) {
    args.insert(args.end(), {"-o", "IdentitiesOnly=yes", "-i", expand_key_path(key)});
  }
  return args;
}

// What sshd hands to the login shell of the server's user: every script is
// written for sh, and that shell may be zsh (macOS's default) or fish, which
// read the same text differently.
std::string remote_command(const std::string& script) {
  return "exec /bin/sh -c " + login_shell_word(script);
}

}  // namespace

std::vector<std::string> ssh_arguments(const Server& server, const std::string& script) {
  std::vector<std::string> args = connection_options(server);
  args.insert(args.end(), {"--", ssh_destination(server), remote_command(script)});
  return args;
}

std::vector<std::string> ssh_master_arguments(const Server& server, const std::string& control_path,
                                              int persist_seconds) {
  std::vector<std::string> args = connection_options(server);
  args.insert(args.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control_path, "-o",
                           "ControlPersist=" + std::to_string(persist_seconds), "-N", "-f", "--",
                           ssh_destination(server)});
  return args;
}

std::vector<std::string> ssh_session_arguments(const Server& server, const std::string& script,
                                               const std::string& socket) {
  std::vector<std::string> args = connection_options(server);
  args.insert(args.end(),
              {"-o", "ControlMaster=no", "-o", "ControlPath=" + socket, "--", ssh_destination(server),
               remote_command(script)});
  return args;
}

std::vector<std::string> ssh_forward_arguments(const Server& server, uint16_t local_port, uint16_t remote_port,
                                               const std::string& message_file) {
  std::vector<std::string> args = connection_options(server);
  args.insert(args.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", "ExitOnForwardFailure=yes"});
  if (!message_file.empty()) args.insert(args.end(), {"-E", message_file});
  args.insert(args.end(), {"-N", "-L",
                           "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(remote_port),
                           "--", ssh_destination(server)});
  return args;
}

std::vector<std::string> ssh_control_arguments(const std::string& socket, const std::string& command) {
  // The destination is never contacted: the literal socket names the master.
  return {"-o", "BatchMode=yes", "-o", "ControlPath=" + socket, "-O", command, "--", "lumivex-master"};
}

}  // namespace lumivex
