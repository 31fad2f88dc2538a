// start_model: makes one model folder of a server available as an HTTP API.
// Remote (and non-MLX local) servers get a vLLM container, reused when one
// already serves the folder, otherwise planned and checked (model_launch.h),
// its image pulled when missing, created and started; in MLX
// mode the local MLX server is started instead.
//
// Thread-safety: may run on any number of worker threads at once; nothing
// reserves a container name or port between planning and creating.
#pragma once

#include <cstdint>
#include <string>

#include "commands/app_state.h"
#include "base/result.h"

namespace lumivex {

// The script that starts an existing container ({name} shell-quoted).
std::string docker_start_script(const std::string& name);

// The script that removes a container whatever its state.
std::string docker_remove_script(const std::string& name);

// What Docker's refusal to start a container means and what to change (" "
// and the hint: no GPUs for containers, an unknown runtime...), or "".
std::string docker_refusal_hint(const std::string& docker_text);

// What to add to Docker's text when a new container did not start: that it
// was removed, and that the port was taken meanwhile when Docker says so.
std::string start_failure_hint(const std::string& docker_text, uint16_t port);

// Returns the message for the user, or the error text of the step that failed.
// A new container gets the folder's access (model_access_for) unless `access`
// names one; with "key" it gets the key kept for the folder, or a new one.
Result<std::string> start_model(AppState& state, const std::string& server_id, const std::string& model,
                                const std::string& access = "");

}  // namespace lumivex
