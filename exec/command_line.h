// How a run's child process is composed: the PATH a local shell gets and the
// argument list of ssh for a remote server. Pure functions, so the exact
// command lines can be checked without running anything.
//
// Thread-safety: pure functions; call them from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace lumivex {

// The PATH for a local run: the application's entries (empty ones dropped,
// order and duplicates kept) followed by each of /usr/local/bin,
// /opt/homebrew/bin, /usr/bin, /bin, /usr/sbin, /sbin not already present.
// `inherited` is the application's PATH, nullopt when unset; a value that is
// not valid UTF-8 counts as empty.
std::string compose_local_path(const std::optional<std::string>& inherited);

// "user@host" with both trimmed, or the trimmed host alone when the trimmed
// user name is empty.
std::string ssh_destination(const Server& server);

// The arguments of ssh (after the program name) that run `script` on `server`
// over a connection of its own. The script runs under /bin/sh on the server,
// whatever the user's login shell, which sshd hands it to first: the last
// argument is `exec /bin/sh -c WORD` with WORD read alike by sh, bash, zsh
// and fish.
std::vector<std::string> ssh_arguments(const Server& server, const std::string& script);

// The arguments that open a control master for `server` in the background:
// the options of ssh_arguments, then ControlMaster=yes, ControlPath
// `control_path` (may hold ssh's % tokens), ControlPersist `persist_seconds`,
// -N -f, "--" and the destination. ssh exits once the master listens.
std::vector<std::string> ssh_master_arguments(const Server& server, const std::string& control_path,
                                              int persist_seconds);

// The arguments that run `script` as a session over the master listening on
// `socket` (a literal path), under /bin/sh as above. Should the socket be gone, ssh connects on its
// own with the same options.
std::vector<std::string> ssh_session_arguments(const Server& server, const std::string& script,
                                               const std::string& socket);

// The arguments of an ssh that forwards 127.0.0.1:`local_port` on this
// computer to 127.0.0.1:`remote_port` on `server` until it is ended: the
// options of ssh_arguments, a connection of its own (no control master of
// the user's configuration either), ExitOnForwardFailure so that a local
// port taken in the meantime ends it at once, its messages appended to
// `message_file` (none when ""), -N, -L and the destination.
std::vector<std::string> ssh_forward_arguments(const Server& server, uint16_t local_port, uint16_t remote_port,
                                               const std::string& message_file);

// The arguments that send the control command `command` ("check", "stop",
// "exit") to the master listening on `socket`.
std::vector<std::string> ssh_control_arguments(const std::string& socket, const std::string& command);

}  // namespace lumivex
