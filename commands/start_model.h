// start_model: makes one model folder of a server available as an HTTP API.
// Remote (and non-MLX local) servers get a vLLM container, reused when one
// already serves the folder, otherwise planned, created and started; in MLX
// mode the local MLX server is started instead.
//
// Thread-safety: may run on any number of worker threads at once; nothing
// reserves a container name or port between planning and creating.
#pragma once

#include <string>

#include "commands/app_state.h"
#include "base/result.h"

namespace lumivex {

// The script that starts an existing container ({name} shell-quoted).
std::string docker_start_script(const std::string& name);

// Returns the message for the user, or the error text of the step that failed.
Result<std::string> start_model(AppState& state, const std::string& server_id, const std::string& model);

}  // namespace lumivex
