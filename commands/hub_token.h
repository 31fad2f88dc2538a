// The commands of the Hugging Face token for gated and private repositories;
// where it lives is hub_token_keeper.h. The token is never answered to the
// page: the status says only whether one is kept and whether the keychain
// can keep it.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_state.h"
#include "commands/command_table.h"

namespace lumivex {

// The token a Hub request should send, or nullopt when none is set. With
// `consume`, a token kept in memory (no keychain) is given up by this call,
// so that the next download asks again. Error: the keychain failed in a way
// the user must hear about (locked, refused, no answer).
Result<std::optional<std::string>> hub_token_for_download(AppState& state, bool consume);

// set_hub_token, clear_hub_token and hub_token_status.
CommandList hub_token_commands();

}  // namespace lumivex
