// What the server form and the server views ask of this computer: whether an
// SSH key path names a key file ssh can read here, and where a remote host
// really is after the user's ssh configuration.
//
// Thread-safety: check_key_file reads the file system only; resolve_server
// goes through the state's address cache. Both may run on any thread.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"

namespace lumivex {

// A key path as the form's user wrote it, checked on this computer.
struct KeyFileCheck {
  std::string path;     // the trimmed path with a leading "~" expanded
  bool usable = false;  // an existing regular file this user can read
  std::string problem;  // what refuses the path, said for the user; empty when none does
  std::string warning;  // what to know about a path that is not refused; empty when nothing
};

// Checks the key path `written`. An empty (or blank) path is usable: ssh then
// uses the agent and ~/.ssh/config. A file that does not exist is a warning,
// not a problem: ssh warns and goes on without it (the key may be in the
// agent, or the path may be meant for later).
KeyFileCheck check_key_file(const std::string& written);

// The folder a file dialog opens in for `requested`: the folder with a
// leading "~" expanded when it exists, else the home folder.
std::string file_dialog_folder(const std::string& requested);

// The address shown for a server: {"hostname", "user", "port"}. A local
// server answers 127.0.0.1 with a null user and port; a remote one answers
// what ssh -G resolves its host to, or ssh's message as the error.
Result<Json> resolve_server(AppState& state, const std::string& server_id);

}  // namespace lumivex
