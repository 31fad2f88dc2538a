// Who may reach a served model, and what a client needs to reach it:
//   model_access {serverId, model} -> {access, endpoint, keyStored}: the
//     access of the folder's container ("key", "local" or "open"; a container
//     without Lumivex's access label is "open"), or, before there is one,
//     the access a start would give it; its API address once it is
//     published (for "local" on a remote server, the forwarded address on
//     this computer); whether its key is kept in the keychain; and, for a
//     forwarded address that does not work, why (forwardProblem, else null).
//   copy_model_key {serverId, model}: puts the folder's key on the clipboard
//     through AppState::put_on_clipboard; the answer never holds the key.
//   rotate_model_key {serverId, model}: makes a new key and makes the
//     container again with it (same folder, access "key"), so the old key
//     stops working.
//
// Thread-safety: may run on any number of worker threads at once.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/command_table.h"

namespace lumivex {

Result<Json> model_access(AppState& state, const std::string& server_id, const std::string& model);
Result<Json> copy_model_key(AppState& state, const std::string& server_id, const std::string& model);
Result<std::string> rotate_model_key(AppState& state, const std::string& server_id, const std::string& model);

// The three commands above, for the command table.
CommandList access_commands();

}  // namespace lumivex
